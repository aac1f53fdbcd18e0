// Long names in table cells (the engine's functions, keywords) may break after an underscore or a dot,
// at <wbr> elements: the text copied stays the name, and a narrow screen wraps it between its words
// rather than anywhere.
document.addEventListener("DOMContentLoaded", () => {
  document.querySelectorAll("article table.docutils code span.pre, article table.docutils code.literal").forEach((node) => {
    if (node.children.length || node.textContent.length < 16) return;
    const pieces = node.textContent.split(/(?<=[_.])/);
    node.textContent = "";
    pieces.forEach((piece, i) => {
      if (i) node.appendChild(document.createElement("wbr"));
      node.appendChild(document.createTextNode(piece));
    });
  });
});
