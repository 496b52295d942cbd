/** A failure as the page shows it: an error's message, else the value's text (a native command's refusal). */
export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure)
}
