#!/usr/bin/python3
"""Local stand-in for the identity provider and for Google's OAuth endpoints.

HTTPS on 127.0.0.1 with a certificate of a test CA. Accounts live in memory. Every request
outside /_control/ is recorded with its raw bytes so tests can compare exact bodies.

Prints one JSON line on stdout once listening:
  {"port": P, "drop_port": D, "stall_port": S}
drop_port accepts TCP connections and closes them at once; stall_port accepts and never
answers. Both count their connections (GET /_control/counters).

The provider's refusals come from state the tests set: e-mail enumeration protection
(/_control/protection), disabled, removed or long-signed-in accounts and revoked sessions
(/_control/account_state), or one reason for the next call of an operation (/_control/fail).
"""

import argparse
import base64
import hashlib
import json
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RP = "/identitytoolkit/v3/relyingparty/"
# What a custom token must name as its audience, whichever host serves the provider.
CUSTOM_TOKEN_AUDIENCE = ("https://identitytoolkit.googleapis.com/"
                         "google.identity.identitytoolkit.v1.IdentityToolkit")


def token_audience(token):
    """The "aud" claim of a JWT (the signature is not checked here), or None."""
    try:
        payload = token.split(".")[1]
        return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4))).get("aud")
    except (ValueError, AttributeError):
        return None


class State:
    def __init__(self, api_key, client_id, client_secret):
        self.lock = threading.Lock()
        self.api_key = api_key
        self.client_id = client_id
        self.client_secret = client_secret
        self.requests = []
        self.behaviours = []
        self.accounts = {}          # email -> account dict
        self.id_tokens = {}         # idToken -> email
        self.refresh_tokens = {}    # refreshToken -> email
        self.mails = []             # [requestType, email]
        self.google_mode = "approve"
        self.google_email = "google.user@example.com"
        self.google_codes = {}      # code -> {challenge, redirect_uri, email}
        self.google_tokens = {}     # access token -> email
        self.counters = {"drop_accepts": 0, "stall_accepts": 0}
        self.next_id = 1
        # E-mail enumeration protection: a failed e-mail sign-in never tells a wrong password
        # from an unknown address.
        self.protection = False
        self.revoked = set()        # refresh and ID tokens whose sessions were revoked
        self.failures = {}          # operation -> reason its next call answers

    def new_account(self, email, password, verified):
        # "disabled" by an administrator; "stale": signed in too long ago for sensitive changes.
        acc = {"localId": "uid%04d" % self.next_id, "email": email, "password": password,
               "emailVerified": verified, "disabled": False, "stale": False}
        self.next_id += 1
        self.accounts[email] = acc
        return acc

    def issue(self, email):
        id_token = "idtok-" + secrets.token_hex(12)
        refresh = "rftok-" + secrets.token_hex(12)
        self.id_tokens[id_token] = email
        self.refresh_tokens[refresh] = email
        return id_token, refresh

    def forget(self, email):
        for table in (self.id_tokens, self.refresh_tokens):
            for k in [k for k, v in table.items() if v == email]:
                del table[k]
        self.accounts.pop(email, None)


class ProviderError(Exception):
    def __init__(self, message, status=400, details_reason=None):
        super().__init__(message)
        self.message = message
        self.status = status
        self.details_reason = details_reason

    def body(self):
        err = {"code": self.status, "message": self.message,
               "errors": [{"message": self.message, "domain": "global", "reason": "invalid"}]}
        if self.details_reason:
            err["status"] = "INVALID_ARGUMENT"
            err["details"] = [{"@type": "type.googleapis.com/google.rpc.ErrorInfo",
                               "reason": self.details_reason, "domain": "googleapis.com"}]
        return {"error": err}


def make_handler(st):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        # ---- plumbing -------------------------------------------------------------------
        def _reply(self, status, body, content_type="application/json; charset=UTF-8", extra=None):
            data = body if isinstance(body, bytes) else (
                body.encode() if isinstance(body, str) else json.dumps(body).encode())
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            for k, v in (extra or []):
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def _handle(self):
            split = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            path, query = split.path, split.query
            if path.startswith("/_control/"):
                return self._control(path, raw)
            with st.lock:
                st.requests.append({"method": self.command, "path": path, "query": query,
                                    "headers": [[k, v] for k, v in self.headers.items()],
                                    "body": raw.decode("latin-1")})
                behaviour = st.behaviours.pop(0) if st.behaviours else None
            if behaviour:
                mode = behaviour.get("mode")
                if mode == "pass":
                    pass
                elif mode == "slow":
                    time.sleep(float(behaviour.get("seconds", 3)))
                elif mode == "drop":
                    self.close_connection = True
                    self.connection.close()
                    return
                elif mode == "html500":
                    return self._reply(502, b"<html><body>Bad Gateway</body></html>", "text/html")
                elif mode == "error":
                    return self._reply(int(behaviour.get("status", 400)), behaviour.get("body", {}))
            params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            try:
                if path.startswith(RP) or path in ("/v1/token", "/v1/accounts:update"):
                    if params.get("key") != st.api_key:
                        raise ProviderError("API key not valid. Please pass a valid API key.",
                                            details_reason="API_KEY_INVALID")
                    try:
                        body = json.loads(raw.decode("utf-8")) if raw else {}
                    except ValueError:
                        raise ProviderError("INVALID_JSON")
                    with st.lock:
                        result = self._identity(path, body)
                    return self._reply(200, result)
                if path == "/o/oauth2/auth" and self.command == "GET":
                    return self._google_auth(params)
                if path == "/token" and self.command == "POST":
                    return self._google_token(raw)
                if path == "/echo":
                    return self._reply(200, {"method": self.command, "query": query,
                                             "body": raw.decode("latin-1")})
                return self._reply(404, {"error": {"code": 404, "message": "NOT_FOUND"}})
            except ProviderError as e:
                return self._reply(e.status, e.body())

        do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = _handle

        # ---- control --------------------------------------------------------------------
        def _control(self, path, raw):
            body = json.loads(raw.decode()) if raw else {}
            with st.lock:
                if path == "/_control/requests":
                    return self._reply(200, st.requests)
                if path == "/_control/reset":
                    st.requests.clear()
                    st.behaviours.clear()
                    st.mails.clear()
                    st.failures.clear()
                    st.revoked.clear()
                    st.protection = False
                    return self._reply(200, {})
                if path == "/_control/protection":
                    st.protection = bool(body.get("on", True))
                    return self._reply(200, {})
                if path == "/_control/account_state":
                    # disabled / stale flags; "revoked": its sessions end; "removed": the account
                    # goes, as deleted by an administrator, while its tokens stay in the client.
                    email = body["email"]
                    acc = st.accounts[email]
                    for flag in ("disabled", "stale"):
                        if flag in body:
                            acc[flag] = bool(body[flag])
                    if body.get("revoked"):
                        for table in (st.refresh_tokens, st.id_tokens):
                            st.revoked.update(k for k, v in table.items() if v == email)
                    if body.get("removed"):
                        del st.accounts[email]
                    return self._reply(200, {})
                if path == "/_control/fail":
                    st.failures[body["op"]] = body["reason"]
                    return self._reply(200, {})
                if path == "/_control/accounts":
                    st.new_account(body["email"], body["password"], bool(body.get("verified", True)))
                    return self._reply(200, {})
                if path == "/_control/verify":
                    st.accounts[body["email"]]["emailVerified"] = bool(body.get("verified", True))
                    return self._reply(200, {})
                if path == "/_control/behaviour":
                    st.behaviours.extend(body if isinstance(body, list) else [body])
                    return self._reply(200, {})
                if path == "/_control/mails":
                    return self._reply(200, st.mails)
                if path == "/_control/counters":
                    return self._reply(200, st.counters)
                if path == "/_control/google":
                    st.google_mode = body.get("mode", "approve")
                    st.google_email = body.get("email", st.google_email)
                    return self._reply(200, {})
                if path == "/_control/google_token":
                    st.google_tokens[body["token"]] = body["email"]
                    return self._reply(200, {})
                if path == "/_control/account":
                    acc = st.accounts.get(body.get("email"))
                    return self._reply(200, acc or {})
            return self._reply(404, {})

        # ---- identity provider ----------------------------------------------------------
        def _session(self, acc, kind):
            id_token, refresh = st.issue(acc["email"])
            return {"kind": "identitytoolkit#" + kind, "localId": acc["localId"],
                    "email": acc["email"], "displayName": "", "idToken": id_token,
                    "registered": True, "refreshToken": refresh, "expiresIn": "3600"}

        def _account_of(self, id_token):
            email = st.id_tokens.get(id_token)
            if email is None:
                raise ProviderError("INVALID_ID_TOKEN")
            if id_token in st.revoked:
                raise ProviderError("TOKEN_EXPIRED")
            if email not in st.accounts:
                raise ProviderError("USER_NOT_FOUND")
            return st.accounts[email]

        def _identity(self, path, body):
            op = path[len(RP):] if path.startswith(RP) else path
            # The provider's own emulator checks the flag's JSON type.
            if "returnSecureToken" in body and not isinstance(body["returnSecureToken"], bool):
                raise ProviderError("/returnSecureToken must be boolean")
            if op in st.failures:
                raise ProviderError(st.failures.pop(op))
            if op == "verifyPassword":
                if not body.get("password"):
                    raise ProviderError("MISSING_PASSWORD")
                acc = st.accounts.get(body.get("email"))
                if acc is None:
                    raise ProviderError("INVALID_LOGIN_CREDENTIALS" if st.protection else "EMAIL_NOT_FOUND")
                if acc["password"] != body["password"]:
                    raise ProviderError("INVALID_LOGIN_CREDENTIALS" if st.protection else "INVALID_PASSWORD")
                if acc["disabled"]:
                    raise ProviderError("USER_DISABLED")
                return self._session(acc, "VerifyPasswordResponse")
            if op == "signupNewUser":
                email = body.get("email", "")
                if "@" not in email:
                    raise ProviderError("INVALID_EMAIL")
                if not body.get("password"):
                    raise ProviderError("MISSING_PASSWORD")
                if email in st.accounts:
                    raise ProviderError("EMAIL_EXISTS")
                if len(body["password"]) < 6:
                    raise ProviderError("WEAK_PASSWORD : Password should be at least 6 characters")
                acc = st.new_account(email, body["password"], False)
                return self._session(acc, "SignupNewUserResponse")
            if op == "getAccountInfo":
                acc = self._account_of(body.get("idToken"))
                return {"kind": "identitytoolkit#GetAccountInfoResponse",
                        "users": [{"localId": acc["localId"], "email": acc["email"],
                                   "emailVerified": acc["emailVerified"]}]}
            if op == "getOobConfirmationCode":
                kind = body.get("requestType")
                if kind == "VERIFY_EMAIL":
                    acc = self._account_of(body.get("idToken"))
                elif kind == "PASSWORD_RESET":
                    acc = st.accounts.get(body.get("email"))
                    if acc is None:
                        raise ProviderError("EMAIL_NOT_FOUND")
                else:
                    raise ProviderError("INVALID_REQ_TYPE")
                st.mails.append([kind, acc["email"]])
                return {"kind": "identitytoolkit#GetOobConfirmationCodeResponse", "email": acc["email"]}
            if op == "verifyAssertion":
                form = dict(urllib.parse.parse_qsl(body.get("postBody", ""), keep_blank_values=True))
                email = st.google_tokens.get(form.get("access_token"))
                if email is None or form.get("providerId") != "google.com":
                    raise ProviderError("INVALID_IDP_RESPONSE : the access token is not valid")
                acc = st.accounts.get(email) or st.new_account(email, "", False)
                out = self._session(acc, "VerifyAssertionResponse")
                out.update({"providerId": "google.com", "emailVerified": acc["emailVerified"],
                            "federatedId": "https://accounts.google.com/" + acc["localId"],
                            "oauthAccessToken": form["access_token"]})
                return out
            if op == "deleteAccount":
                acc = self._account_of(body.get("idToken"))
                if acc["stale"]:
                    raise ProviderError("CREDENTIAL_TOO_OLD_LOGIN_AGAIN")
                st.forget(acc["email"])
                return {"kind": "identitytoolkit#DeleteAccountResponse"}
            if op == "resetPassword":
                return {"kind": "identitytoolkit#ResetPasswordResponse", "requestType": "PASSWORD_RESET"}
            if op == "verifyCustomToken":
                token = body.get("token", "")
                # A JWT must name the provider; placeholders of request-shape tests pass as they are.
                if token.count(".") == 2 and token_audience(token) != CUSTOM_TOKEN_AUDIENCE:
                    raise ProviderError("INVALID_CUSTOM_TOKEN")
                acc = st.new_account("custom%d@example.com" % st.next_id, "", True)
                return self._session(acc, "VerifyCustomTokenResponse")
            if op == "/v1/token":
                token = body.get("refreshToken")
                email = st.refresh_tokens.get(token)
                if body.get("grantType") != "refresh_token" or email is None:
                    raise ProviderError("INVALID_REFRESH_TOKEN")
                if token in st.revoked:
                    raise ProviderError("TOKEN_EXPIRED")
                if email not in st.accounts:
                    raise ProviderError("USER_NOT_FOUND")
                if st.accounts[email]["disabled"]:
                    raise ProviderError("USER_DISABLED")
                id_token, refresh = st.issue(email)
                return {"access_token": id_token, "expires_in": "3600", "token_type": "Bearer",
                        "refresh_token": refresh, "id_token": id_token,
                        "user_id": st.accounts[email]["localId"], "project_id": "standin"}
            if op == "/v1/accounts:update":
                acc = self._account_of(body.get("idToken"))
                if acc["stale"] and "password" in body:
                    raise ProviderError("CREDENTIAL_TOO_OLD_LOGIN_AGAIN")
                acc["password"] = body.get("password", acc["password"])
                return {"kind": "identitytoolkit#SetAccountInfoResponse", "localId": acc["localId"],
                        "email": acc["email"]}
            raise ProviderError("NOT_FOUND", status=404)

        # ---- Google ---------------------------------------------------------------------
        def _google_auth(self, p):
            redirect = p.get("redirect_uri", "")
            if (p.get("client_id") != st.client_id or p.get("response_type") != "code"
                    or p.get("code_challenge_method") != "S256" or not p.get("code_challenge")
                    or not redirect.startswith("http://localhost:")):
                return self._reply(400, {"error": "invalid_request"})
            with st.lock:
                mode, email = st.google_mode, st.google_email
                if mode == "deny":
                    q = {"error": "access_denied", "state": p.get("state", "")}
                else:
                    code = "4/standin-" + secrets.token_hex(8)
                    st.google_codes[code] = {"challenge": p["code_challenge"], "redirect_uri": redirect,
                                             "email": email}
                    state = p.get("state", "") + ("x" if mode == "wrong_state" else "")
                    q = {"state": state, "code": code, "scope": p.get("scope", "")}
            location = redirect + "?" + urllib.parse.urlencode(q)
            self._reply(302, b"", "text/html", extra=[("Location", location)])

        def _google_token(self, raw):
            f = dict(urllib.parse.parse_qsl(raw.decode(), keep_blank_values=True))
            with st.lock:
                entry = st.google_codes.pop(f.get("code", ""), None)
                if (entry is None or f.get("grant_type") != "authorization_code"
                        or f.get("client_id") != st.client_id or f.get("client_secret") != st.client_secret
                        or f.get("redirect_uri") != entry["redirect_uri"]):
                    return self._reply(400, {"error": "invalid_grant", "error_description": "Bad Request"})
                digest = hashlib.sha256(f.get("code_verifier", "").encode()).digest()
                if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != entry["challenge"]:
                    return self._reply(400, {"error": "invalid_grant",
                                             "error_description": "Invalid code verifier."})
                token = "ya29.standin/" + secrets.token_hex(10) + "+x="
                st.google_tokens[token] = entry["email"]
            self._reply(200, {"access_token": token, "expires_in": 3599, "scope": "openid",
                              "token_type": "Bearer", "id_token": "eyJ.standin.sig"})

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # handshake failures of refused clients are part of the tests


def raw_listener(st, counter, hold):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)

    def loop():
        while True:
            conn, _ = sock.accept()
            with st.lock:
                st.counters[counter] += 1
            if hold:
                threading.Timer(60, conn.close).start()
            else:
                conn.close()

    threading.Thread(target=loop, daemon=True).start()
    return sock.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--api-key", required=True)
    ap.add_argument("--client-id", default="standin-client.apps.example")
    ap.add_argument("--client-secret", default="standin-secret")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    st = State(a.api_key, a.client_id, a.client_secret)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    httpd = Server(("127.0.0.1", a.port), make_handler(st))
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    info = {"port": httpd.server_address[1],
            "drop_port": raw_listener(st, "drop_accepts", False),
            "stall_port": raw_listener(st, "stall_accepts", True)}
    print(json.dumps(info), flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
