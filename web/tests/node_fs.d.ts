// The page is typed without Node's own types; the tests that read a source file as text run
// under Node and need this one call from it.
declare module "node:fs" {
  export function readFileSync(path: string | URL, encoding: "utf8"): string;
}
