// The product mark: two rings of outer radius 66.2 whose centres lie 73.4 apart on the middle line,
// as one even-odd path. The upper crossing is filled once more so that one ring passes over the
// other there, and under it at the lower crossing.
const PATH =
  "M0 66.2a66.2 66.2 0 1 0 132.4 0a66.2 66.2 0 1 0-132.4 0Z" +
  "M14.2 66.2a52 52 0 1 0 104 0a52 52 0 1 0-104 0Z" +
  "M73.4 66.2a66.2 66.2 0 1 0 132.4 0a66.2 66.2 0 1 0-132.4 0Z" +
  "M87.6 66.2a52 52 0 1 0 104 0a52 52 0 1 0-104 0Z" +
  "M102.9 11.104A66.2 66.2 0 0 1 114.334 20.752A52 52 0 0 0 102.9 29.361" +
  "A52 52 0 0 0 91.466 20.752A66.2 66.2 0 0 1 102.9 11.104Z";

function markSvg(fill: string): string {
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 205.8 132.4">` +
    `<path fill="${fill}" fill-rule="evenodd" d="${PATH}"/></svg>`
  );
}

function dataUrl(svg: string): string {
  return "data:image/svg+xml," + encodeURIComponent(svg);
}

export const MARK_LIGHT = dataUrl(markSvg("#0A0A0A"));
export const MARK_DARK = dataUrl(markSvg("#FAFAFA"));
