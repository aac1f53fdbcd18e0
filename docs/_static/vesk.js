// Long names (the engine's functions in tables, an API page's title; not the API index's names) may break after an underscore or
// a dot, at <wbr> elements: the text copied stays the name, and a narrow screen wraps it between its
// words rather than anywhere.
function breakAfterSeparators(node) {
  const pieces = node.textContent.split(/(?<=[_.])/);
  if (pieces.length < 2) return;
  const parent = node.parentNode;
  pieces.forEach((piece, i) => {
    if (i) parent.insertBefore(document.createElement("wbr"), node);
    parent.insertBefore(document.createTextNode(piece), node);
  });
  parent.removeChild(node);
}

document.addEventListener("DOMContentLoaded", () => {
  const longNames = "table.docutils:not(.autosummary) code span.pre, table.docutils:not(.autosummary) code.literal";
  document.querySelectorAll(`article :is(${longNames}), article h1`).forEach((element) => {
    [...element.childNodes]
      .filter((node) => node.nodeType === Node.TEXT_NODE && /^\S{16,}$/.test(node.textContent.trim()))
      .forEach(breakAfterSeparators);
  });
});
