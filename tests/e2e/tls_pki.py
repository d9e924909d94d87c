"""Throwaway certificates and bcrypt hashes for the secured-endpoint tests, made with the
openssl and htpasswd programs into one folder."""
import subprocess
from pathlib import Path


def _run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, timeout=60, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class Pki:
    """Two CAs; server certificates for 127.0.0.1 signed by the first; client certificates."""

    def __init__(self, folder):
        self.dir = Path(folder)
        self.dir.mkdir(parents=True, exist_ok=True)
        for ca in ("ca", "other-ca"):
            _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{ca}.key", "-out",
                  f"{ca}.pem", "-days", "2", "-subj", f"/CN=marlquist test {ca}"], self.dir)

    def path(self, name):
        return self.dir / name

    def issue(self, name, san, ca="ca", rsa=False):
        """Makes name.pem and name.key, signed by `ca`, with the subjectAltName `san`."""
        key = ["-newkey", "rsa:2048"] if rsa else ["-newkey", "ec", "-pkeyopt",
                                                   "ec_paramgen_curve:P-256"]
        _run(["openssl", "req"] + key + ["-nodes", "-keyout", f"{name}.key", "-out",
                                         f"{name}.csr", "-subj", f"/CN={name}"], self.dir)
        (self.dir / f"{name}.ext").write_text(f"subjectAltName={san}\n")
        _run(["openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey",
              f"{ca}.key", "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile",
              f"{name}.ext"], self.dir)
        return self.dir / f"{name}.pem", self.dir / f"{name}.key"

    def der(self, name):
        out = subprocess.run(["openssl", "x509", "-in", str(self.dir / f"{name}.pem"),
                              "-outform", "DER"], check=True, timeout=30, capture_output=True)
        return out.stdout


def bcrypt_hash(password, cost=10):
    out = subprocess.run(["htpasswd", "-nbBC", str(cost), "u", password], check=True,
                         timeout=60, capture_output=True, text=True)
    return out.stdout.strip().split(":", 1)[1]
