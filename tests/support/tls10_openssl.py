#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""OpenSSL settings for test peers that must speak TLS 1.0 with the mailer's default build.

Debian's OpenSSL defaults forbid TLS 1.0 (minimum TLS 1.2, security level 2); TLS 1.0 needs
security level 0. A peer that is a Python program pins its own context with pin_tls10; one that
reads OpenSSL's configuration (curl, Postfix, or Python's own default client contexts) is given
the file OPENSSL_CONF, through the variable of that name or its own setting. Run as a script, it
prints that file, for shell scripts.

Import it by path: sys.path.insert(0, <this directory>); import tls10_openssl.
"""
import ssl
import sys

LEVEL0_CIPHERS = "DEFAULT:@SECLEVEL=0"

OPENSSL_CONF = """openssl_conf = tls10_init
[tls10_init]
ssl_conf = tls10_ssl
[tls10_ssl]
system_default = tls10_defaults
[tls10_defaults]
MinProtocol = TLSv1
CipherString = %s
""" % LEVEL0_CIPHERS


def write_openssl_conf(path):
    """Writes the configuration file to path."""
    with open(path, "w") as f:
        f.write(OPENSSL_CONF)


def pin_tls10(ctx):
    """Makes ctx speak TLS 1.0 alone, at the security level that version needs."""
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1
    ctx.set_ciphers(LEVEL0_CIPHERS)


if __name__ == "__main__":
    sys.stdout.write(OPENSSL_CONF)
