"""Keys and certificates made with the `openssl` command, for tests.

make_material(directory) writes the files below and returns their paths by
name. Run as a script (`python3 certs.py DIR`) it does the same, so that the
C++ unit tests share one set of fixtures with the end-to-end tests.

  ca.key, ca.crt            a CA (RSA) that signs rsa.crt
  rsa.key                   RSA key, PKCS #1 ("RSA PRIVATE KEY")
  rsa.crt                   leaf for rsa.key, signed by the CA
  chain.crt                 rsa.crt followed by ca.crt
  rsa_pk8.key               rsa.key as unencrypted PKCS #8
  rsa_enc_pk8.key           rsa.key as encrypted PKCS #8 (PASSPHRASE)
  rsa_<c>.key               rsa.key in the legacy encrypted PEM form with
                            cipher c in CIPHERS (PASSPHRASE)
  ec.key, ec.crt            EC P-256 key in SEC 1 form, self-signed leaf
  ec_pk8.key                ec.key as PKCS #8
  ec_aes256.key             ec.key, legacy encrypted with AES-256 (PASSPHRASE)
  ec_params.key             an EC PARAMETERS block before the SEC 1 key
"""

import os
import subprocess
import sys

PASSPHRASE = "quill pass 7"
# openssl option -> DEK-Info cipher name
CIPHERS = {
    "des": "DES-CBC",
    "des3": "DES-EDE3-CBC",
    "aes128": "AES-128-CBC",
    "aes192": "AES-192-CBC",
    "aes256": "AES-256-CBC",
}
# DES-CBC is in OpenSSL 3's legacy provider.
LEGACY = ["-provider", "legacy", "-provider", "default"]


def _openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], check=True, input=stdin,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def make_material(directory):
    p = {name: os.path.join(directory, name) for name in (
        "ca.key", "ca.crt", "rsa.key", "rsa.crt", "chain.crt", "rsa_pk8.key",
        "rsa_enc_pk8.key", "ec.key", "ec.crt", "ec_pk8.key", "ec_aes256.key",
        "ec_params.key", "rsa.csr")}
    for opt in CIPHERS:
        p["rsa_%s.key" % opt] = os.path.join(directory, "rsa_%s.key" % opt)
    pass_arg = "pass:" + PASSPHRASE

    _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
             "-out", p["ca.key"])
    _openssl("req", "-x509", "-new", "-key", p["ca.key"], "-subj", "/CN=quillmere test CA",
             "-days", "30", "-out", p["ca.crt"])

    _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
             "-out", p["rsa_pk8.key"])
    _openssl("rsa", "-in", p["rsa_pk8.key"], "-traditional", "-out", p["rsa.key"])
    _openssl("req", "-new", "-key", p["rsa.key"], "-subj", "/CN=localhost", "-out", p["rsa.csr"])
    _openssl("x509", "-req", "-in", p["rsa.csr"], "-CA", p["ca.crt"], "-CAkey", p["ca.key"],
             "-set_serial", "2", "-days", "30", "-out", p["rsa.crt"])
    with open(p["chain.crt"], "w") as out:
        for name in ("rsa.crt", "ca.crt"):
            with open(p[name]) as f:
                out.write(f.read())
    _openssl("pkcs8", "-topk8", "-in", p["rsa.key"], "-passout", pass_arg,
             "-out", p["rsa_enc_pk8.key"])
    for opt in CIPHERS:
        extra = LEGACY if opt == "des" else []
        _openssl("rsa", *extra, "-in", p["rsa.key"], "-traditional", "-" + opt,
                 "-passout", pass_arg, "-out", p["rsa_%s.key" % opt])

    _openssl("ecparam", "-name", "prime256v1", "-genkey", "-out", p["ec_params.key"])
    _openssl("ec", "-in", p["ec_params.key"], "-out", p["ec.key"])
    _openssl("req", "-x509", "-new", "-key", p["ec.key"], "-subj", "/CN=localhost",
             "-days", "30", "-out", p["ec.crt"])
    _openssl("pkcs8", "-topk8", "-nocrypt", "-in", p["ec.key"], "-out", p["ec_pk8.key"])
    _openssl("ec", "-in", p["ec.key"], "-aes256", "-passout", pass_arg,
             "-out", p["ec_aes256.key"])
    return p


if __name__ == "__main__":
    make_material(sys.argv[1])
