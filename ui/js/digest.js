// A SHA-256 digest as users paste it: bare, or labelled as many sites print it ("SHA-256: 41BF…",
// "sha256 41bf…"), in any case. The add form and the card's comparison read it the same way.
export function parseDigest(text) {
  return String(text === null || text === undefined ? '' : text)
    .trim()
    .replace(/^sha-?256:?\s*/i, '')
    .toLowerCase();
}
