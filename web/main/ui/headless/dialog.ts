// What the parts of one dialog share: its state, how it asks to close, and the ids its box points to.
import { inject, provide, ref, type InjectionKey, type Ref } from 'vue'

export interface DialogRoot {
  open: Readonly<Ref<boolean>>
  modal: Readonly<Ref<boolean>>
  titleId: Ref<string | undefined>
  descriptionId: Ref<string | undefined>
  /** Reports false through `update:open`; the owner decides whether the dialog closes. */
  requestClose(): void
}

const key: InjectionKey<DialogRoot> = Symbol('dialog')

export function provideDialog(root: DialogRoot): void {
  provide(key, root)
}

export function useDialog(): DialogRoot {
  const root = inject(key)
  if (root === undefined) throw new Error('a dialog part is used outside Dialog')
  return root
}

export function dialogIds(): Pick<DialogRoot, 'titleId' | 'descriptionId'> {
  return { titleId: ref(), descriptionId: ref() }
}
