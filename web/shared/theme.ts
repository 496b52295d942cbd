import './theme.css'

/**
 * Tags the document for its page kind and hands back the mount point.
 * Classes go on before mounting so the first paint already has the page's styles.
 */
export function preparePage(documentClasses: readonly string[] = []): HTMLElement {
  document.documentElement.classList.add(...documentClasses)
  const root = document.getElementById('app')
  if (root === null) throw new Error('page shell has no #app element')
  return root
}
