// A self-signed certificate for 127.0.0.1 and localhost, made with openssl
// in `dir` for the black-box tests over TLS; returns the two PEM paths.
import { execFileSync } from "node:child_process";
import { join } from "node:path";

export function makeCert(dir) {
  const cert = join(dir, "cert.pem");
  const key = join(dir, "key.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
  ], { stdio: "ignore" });
  return { cert, key };
}
