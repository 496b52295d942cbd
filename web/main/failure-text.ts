/** The text a failure shows: an error object's message, else the value as text (a native command's error). */
export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure)
}
