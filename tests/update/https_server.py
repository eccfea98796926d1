#!/usr/bin/env python3
"""A local HTTPS server for the updater's tests.

Makes its own certificate authority and three server certificates in --dir:
one valid for --host, one expired, one for another host name; ca.pem is the
authority the client is told to trust. Listens on --host with each
certificate (ports chosen by the system) and on plain HTTP, then writes
"good expired wronghost http" port numbers to --dir/ports.

Serves the files of --dir/www, plus:
  /redirect-http/<path>   302 to the same path over plain HTTP
  /redirect/<path>        302 to the same path over HTTPS
  /stall/<path>           the headers and 10 bytes of <path>, then silence
  /huge                   50 MB of XML-looking bytes, streamed
"""
import argparse
import datetime
import http.server
import ipaddress
import os
import ssl
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def make_certs(directory, host):
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(name("updater test CA")).issuer_name(name("updater test CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - day).not_valid_after(now + day)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))

    def leaf(label, san, not_before, not_after):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(label)).issuer_name(ca.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(not_before).not_valid_after(not_after)
                .add_extension(x509.SubjectAlternativeName(san), critical=False)
                .sign(ca_key, hashes.SHA256()))
        path = os.path.join(directory, label + ".pem")
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        return path

    ip = [x509.IPAddress(ipaddress.ip_address(host))]
    return [leaf("good", ip, now - day, now + day),
            leaf("expired", ip, now - 3 * day, now - 2 * day),
            leaf("wronghost", [x509.DNSName("updates.invalid")], now - day, now + day)]


def handler_for(www, host, ports):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=www, **kw)

        def log_message(self, *args):
            pass

        def redirect(self, scheme, port, rest):
            self.send_response(302)
            self.send_header("Location", "%s://%s:%d/%s" % (scheme, host, port, rest))
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            if self.path.startswith("/redirect-http/"):
                return self.redirect("http", ports["http"], self.path[len("/redirect-http/"):])
            if self.path.startswith("/redirect/"):
                return self.redirect("https", ports["good"], self.path[len("/redirect/"):])
            if self.path.startswith("/stall/"):
                with open(os.path.join(www, self.path[len("/stall/"):]), "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:10])
                self.wfile.flush()
                time.sleep(120)
                return
            if self.path == "/huge":
                self.send_response(200)
                self.send_header("Content-Length", str(50 << 20))
                self.end_headers()
                chunk = b"<rss><channel>" + b"<item/>" * 9360 + b"  "
                chunk = chunk[:65536].ljust(65536, b" ")
                try:
                    for _ in range(800):
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return
            return super().do_GET()

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", required=True)
    args = parser.parse_args()
    www = os.path.join(args.dir, "www")
    os.makedirs(www, exist_ok=True)
    certs = make_certs(args.dir, args.host)
    ports = {}
    handler = handler_for(www, args.host, ports)
    servers = []
    for label, cert in zip(["good", "expired", "wronghost"], certs):
        server = http.server.ThreadingHTTPServer((args.host, 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        ports[label] = server.server_address[1]
        servers.append(server)
    plain = http.server.ThreadingHTTPServer((args.host, 0), handler)
    ports["http"] = plain.server_address[1]
    servers.append(plain)
    for server in servers:
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = os.path.join(args.dir, "ports.tmp")
    with open(tmp, "w") as f:
        f.write("%d %d %d %d\n" % (ports["good"], ports["expired"], ports["wronghost"], ports["http"]))
    os.rename(tmp, os.path.join(args.dir, "ports"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
