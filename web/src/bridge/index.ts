export { command_api } from "./command_api";
export type { CommandApi } from "./command_api";
export { listen_rt_event } from "./rt_event";
export { error_text, open_url, read_clipboard_text } from "./shell";
export type * from "./types";
