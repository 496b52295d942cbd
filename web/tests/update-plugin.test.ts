import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, reactive } from 'vue'
import type { NativeBridge, NativeEventRecord } from '../shared/native-bridge'
import {
  DownloadRemovedError,
  PLUGIN_DOWNLOAD_REMOVED,
  checkForUpdate,
  readAppVersion,
  relaunchApp,
  type DownloadEvent,
} from '../main/update/plugin'
import ClientUpdateControl from '../main/update/ClientUpdateControl.vue'
import type { UpdateAction, UpdatePhase } from '../main/update/controller'

afterEach(() => {
  delete window.__QUELLIX_BRIDGE__
  document.body.innerHTML = ''
})

function installBridge(answers: Record<string, unknown>) {
  const listeners = new Set<{ event: string; handler: (record: NativeEventRecord) => void }>()
  const emit = (payload: unknown) => {
    for (const l of listeners)
      if (l.event === 'updater:download') l.handler({ event: l.event, id: 1, payload })
  }
  const bridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === 'plugin:updater|download') {
        emit({ rid: 99, event: 'Started', data: { contentLength: 1 } })
        emit({ rid: args.rid, event: 'Started', data: { contentLength: 4 } })
        emit({ rid: args.rid, event: 'Progress', data: { chunkLength: 4 } })
        emit({ rid: args.rid, event: 'Finished' })
      }
      const answer = answers[cmd]
      if (answer instanceof Error) throw answer.message
      return answer
    }),
    listen: vi.fn(async (event: string, handler: (record: NativeEventRecord) => void) => {
      const entry = { event, handler }
      listeners.add(entry)
      return () => void listeners.delete(entry)
    }),
  } satisfies NativeBridge
  window.__QUELLIX_BRIDGE__ = bridge
  return { bridge, listeners }
}

describe('the update plugin wrappers', () => {
  it('outside the shell nothing is offered, a restart does nothing and the version is the build’s', async () => {
    expect(await checkForUpdate()).toBeNull()
    await expect(relaunchApp()).resolves.toBeUndefined()
    expect(await readAppVersion()).toBe('0.1.44')
  })

  it('an offer downloads with its own events only, installs and releases under its id', async () => {
    const { bridge, listeners } = installBridge({
      'plugin:updater|check': { rid: 7, version: '0.1.45', currentVersion: '0.1.44', date: '', body: '' },
      'plugin:updater|download': null,
      'plugin:updater|install': null,
      'plugin:resources|close': null,
    })
    const offer = await checkForUpdate()
    expect(offer?.version).toBe('0.1.45')
    const events: DownloadEvent[] = []
    await offer?.download((event) => events.push(event))
    expect(events.map((e) => e.event)).toEqual(['Started', 'Progress', 'Finished'])
    expect(listeners.size).toBe(0)
    await offer?.install()
    await offer?.release()
    expect(bridge.invoke.mock.calls.map(([cmd, args]) => [cmd, args])).toEqual([
      ['plugin:updater|check', {}],
      ['plugin:updater|download', { rid: 7 }],
      ['plugin:updater|install', { rid: 7 }],
      ['plugin:resources|close', { rid: 7 }],
    ])
  })

  it('a failed download still stops listening; no offer is null; an unreadable version falls back', async () => {
    const { listeners } = installBridge({
      'plugin:updater|check': { rid: 1, version: '0.1.45', currentVersion: '0.1.44', date: '', body: '' },
      'plugin:updater|download': new Error('offline'),
      'plugin:app|version': new Error('not allowed'),
    })
    const offer = await checkForUpdate()
    await expect(offer?.download(() => {})).rejects.toBe('offline')
    expect(listeners.size).toBe(0)
    expect(await readAppVersion()).toBe('0.1.44')
    installBridge({ 'plugin:updater|check': null, 'plugin:app|version': '0.1.45' })
    expect(await checkForUpdate()).toBeNull()
    expect(await readAppVersion()).toBe('0.1.45')
  })
  it('an install whose file the plugin removed fails as such; any other failure passes unchanged', async () => {
    const offered = { rid: 3, version: '0.1.45', currentVersion: '0.1.44', date: '', body: '' }
    installBridge({
      'plugin:updater|check': offered,
      'plugin:updater|install': new Error(PLUGIN_DOWNLOAD_REMOVED),
    })
    await expect((await checkForUpdate())?.install()).rejects.toBeInstanceOf(DownloadRemovedError)
    installBridge({ 'plugin:updater|check': offered, 'plugin:updater|install': new Error('cannot flush') })
    await expect((await checkForUpdate())?.install()).rejects.toBe('cannot flush')
  })
})

describe('ClientUpdateControl', () => {
  function mount(initial: {
    currentVersion: string
    phase: UpdatePhase
    action?: UpdateAction
    errorMessage?: string
  }) {
    const props = reactive({ ...initial })
    const onAction = vi.fn()
    const host = document.createElement('div')
    document.body.append(host)
    createApp({ render: () => h(ClientUpdateControl, { ...props, onAction }) }).mount(host)
    return {
      host,
      props,
      onAction,
      button: () => host.querySelector<HTMLButtonElement>('button.client-update-action'),
    }
  }

  it('shows the version and, when there is something to do, one button titled by the error', async () => {
    const { host, props, onAction, button } = mount({ currentVersion: '0.1.44', phase: 'current' })
    const section = host.querySelector('section.client-update-control')
    expect(section?.getAttribute('data-state')).toBe('current')
    expect(section?.getAttribute('aria-label')).toBe('Версия и обновления Quellix')
    const version = host.querySelector('.client-version')
    expect(version?.textContent).toBe('v0.1.44')
    expect(version?.getAttribute('aria-label')).toBe('Установленная версия Quellix')
    expect(button()).toBeNull()

    props.phase = 'waiting'
    await nextTick()
    expect(section?.getAttribute('data-state')).toBe('waiting')
    expect(button()?.textContent?.trim()).toBe('Обновляю…')
    expect(button()?.disabled).toBe(true)
    expect(button()?.hasAttribute('title')).toBe(false)

    props.phase = 'error'
    props.action = 'relaunch'
    props.errorMessage = 'Обновление установлено. Перезапустите Quellix вручную'
    await nextTick()
    expect(button()?.textContent?.trim()).toBe('Перезапустить')
    expect(button()?.disabled).toBe(false)
    expect(button()?.type).toBe('button')
    expect(button()?.title).toBe('Обновление установлено. Перезапустите Quellix вручную')
    expect(button()?.getAttribute('data-size')).toBe('sm')
    button()?.click()
    expect(onAction).toHaveBeenCalledOnce()
  })
})
