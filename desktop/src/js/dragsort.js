// Folvane – reordering a list by dragging one of its entries.
//
// A copy of the entry (the ghost) follows the pointer while the entry itself
// is dimmed; the first other entry whose middle lies below the pointer is the
// target. The list decides what a target means (mark), shows it and forgets
// it (clearMarks), and gets the last position when the pointer is released
// (drop; null when the pointer never moved).

// options: {ghostClass, others(), mark(others, hit), clearMarks(), drop(p)};
// hit is the index of the target in others(), or -1 below them all.
export function startDragSort(e, item, options) {
  if (e.button !== 0) return;
  e.preventDefault();
  const rect = item.getBoundingClientRect();
  const offX = e.clientX - rect.left;
  const offY = e.clientY - rect.top;
  const ghost = item.cloneNode(true);
  ghost.classList.add(options.ghostClass);
  ghost.style.width = rect.width + 'px';
  const follow = (ev) => {
    ghost.style.left = ev.clientX - offX + 'px';
    ghost.style.top = ev.clientY - offY + 'px';
  };
  follow(e);
  document.body.appendChild(ghost);
  item.classList.add('dragging');
  let position = null;

  const onMove = (ev) => {
    follow(ev);
    options.clearMarks();
    const others = options.others();
    const hit = others.findIndex((r) => {
      const box = r.getBoundingClientRect();
      return box.top + box.height / 2 > ev.clientY;
    });
    position = options.mark(others, hit);
  };
  const onUp = () => {
    document.removeEventListener('pointermove', onMove);
    document.removeEventListener('pointerup', onUp);
    ghost.remove();
    item.classList.remove('dragging');
    options.clearMarks();
    options.drop(position);
  };
  document.addEventListener('pointermove', onMove);
  document.addEventListener('pointerup', onUp);
}
