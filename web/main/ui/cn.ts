import { clsx, type ClassValue } from 'clsx'

/** The control's own classes first, the caller's after them. */
export function cn(...classes: ClassValue[]): string {
  return clsx(classes)
}
