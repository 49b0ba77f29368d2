// HS256 access tokens as the real server checks them, with its error texts.
import crypto from "node:crypto";

const API_KEYS = { devkey: "secret" };
// Clock leeway on exp and nbf: 60 s as the real server; a test may lower it
// so that a short-lived token is expired at once.
export const tokenSettings = { leewayS: 60 };

function b64urlJson(part) {
  return JSON.parse(Buffer.from(part, "base64url").toString("utf8"));
}

export function verifyToken(token) {
  const parts = token.split(".");
  if (parts.length !== 3) return { status: 401, text: "invalid authorization token" };
  let header, claims;
  try {
    header = b64urlJson(parts[0]);
    claims = b64urlJson(parts[1]);
  } catch {
    return { status: 401, text: "invalid authorization token" };
  }
  const secret = API_KEYS[claims.iss];
  if (secret === undefined) return { status: 401, text: "invalid API key" };
  if (header.alg !== "HS256")
    return { status: 401, text: "invalid authorization token: unexpected signature algorithm" };
  const expected = crypto.createHmac("sha256", secret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], "base64url");
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected))
    return { status: 401, text: "invalid authorization token: go-jose/go-jose: error in cryptographic primitive" };
  const now = Math.floor(Date.now() / 1000);
  if (typeof claims.exp !== "number")
    return { status: 401, text: "invalid authorization token: go-jose/go-jose/jwt: validation failed, no exp" };
  if (claims.exp + tokenSettings.leewayS < now)
    return { status: 401, text: "invalid authorization token: go-jose/go-jose/jwt: validation failed, token is expired (exp)" };
  if (typeof claims.nbf === "number" && claims.nbf - tokenSettings.leewayS > now)
    return { status: 401, text: "invalid authorization token: go-jose/go-jose/jwt: validation failed, token not valid yet (nbf)" };
  const video = claims.video ?? {};
  if (!video.roomJoin) return { status: 401, text: "no permissions to access the room" };
  if (!claims.sub) return { status: 400, text: "identity cannot be empty" };
  if (!video.room) return { status: 400, text: "no room name" };
  return { claims };
}

export function mintToken(claims) {
  const header = Buffer.from(JSON.stringify({ alg: "HS256", typ: "JWT" })).toString("base64url");
  const body = Buffer.from(JSON.stringify(claims)).toString("base64url");
  const sig = crypto.createHmac("sha256", API_KEYS[claims.iss]).update(`${header}.${body}`).digest("base64url");
  return `${header}.${body}.${sig}`;
}

function tokenOf(req, url) {
  const auth = req.headers.authorization;
  if (auth !== undefined) {
    if (!auth.startsWith("Bearer "))
      return { error: { status: 401, text: "invalid authorization header. Must start with Bearer " } };
    return { token: auth.slice(7) };
  }
  const token = url.searchParams.get("access_token");
  if (!token) return { error: { status: 401, text: "no permissions to access the room" } };
  return { token };
}

export function check(req, url) {
  const t = tokenOf(req, url);
  if (t.error) return t.error;
  return verifyToken(t.token);
}

