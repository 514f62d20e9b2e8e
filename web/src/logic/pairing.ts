// Pure rules of the pairing screen: token form, platform and the service's web origin.

export const PRODUCTION_TOKEN_PREFIX = "tfp";
export const DEVELOPMENT_TOKEN_PREFIX = "tfd";

/** The service's web site, used until the configured API base names another. */
export const DEFAULT_WEB_ORIGIN = "https://tallyfern.com";

// Prefix, "_", letters or digits, ".", then word characters or hyphens; only the start is anchored.
const DEVICE_TOKEN = new RegExp(
  `^(?:${PRODUCTION_TOKEN_PREFIX}|${DEVELOPMENT_TOKEN_PREFIX})_[A-Za-z0-9]+\\.[A-Za-z0-9_-]+`,
);

export function looks_like_device_token(text: string): boolean {
  return DEVICE_TOKEN.test(text.trim());
}

export type Platform = "macos" | "windows" | "linux" | "other";

export function detect_platform(user_agent: string = navigator.userAgent): Platform {
  const agent = user_agent.toLowerCase();
  if (agent.includes("mac")) return "macos";
  if (agent.includes("win")) return "windows";
  if (agent.includes("linux") || agent.includes("x11")) return "linux";
  return "other";
}

/** The web site's origin for an API base URL ("api." dropped from the host), or null. */
export function web_origin_from_api_base(api_base: string): string | null {
  let url: URL;
  try {
    url = new URL(api_base);
  } catch {
    return null;
  }
  if (!url.hostname) return null;
  const host = url.hostname.startsWith("api.") ? url.hostname.slice(4) : url.hostname;
  return `${url.protocol}//${host}${url.port ? `:${url.port}` : ""}`;
}
