// What the server reads from an SDP: per media section its mid, kind, port,
// direction, msid, rids and its first (preferred) codec.
export function mediaSections(sdp) {
  const sections = sdp.split(/\r\n(?=m=)/).slice(1);
  return sections.map((text) => {
    const lines = text.split("\r\n");
    const m = /^m=(\S+) (\d+) \S+ ?(.*)$/.exec(lines[0]) ?? [];
    const attr = (name) => lines.filter((l) => l.startsWith(`a=${name}:`)).map((l) => l.slice(name.length + 3));
    const direction = lines.map((l) => /^a=(sendonly|recvonly|sendrecv|inactive)$/.exec(l)?.[1]).find(Boolean) ?? "sendrecv";
    const payloadTypes = (m[3] ?? "").split(" ").filter(Boolean);
    const rtpmap = new Map(attr("rtpmap").map((v) => [v.split(" ")[0], v.split(" ")[1]]));
    const fmtp = new Map(attr("fmtp").map((v) => [v.split(" ")[0], v.slice(v.indexOf(" ") + 1)]));
    const first = payloadTypes.find((pt) => rtpmap.has(pt));
    const msid = attr("msid")[0]?.split(" ");
    return {
      kind: m[1],
      port: Number(m[2]),
      mid: attr("mid")[0],
      direction: Number(m[2]) === 0 ? "inactive" : direction,
      stream: msid?.[0] ?? "",
      trackId: msid?.[1] ?? "",
      rids: attr("rid").filter((v) => / send\b/.test(v)).map((v) => v.split(" ")[0]),
      codec: first ? { name: rtpmap.get(first).split("/")[0], parameters: fmtp.get(first) ?? "" } : null,
    };
  });
}

export function sending(direction) {
  return direction === "sendonly" || direction === "sendrecv";
}
