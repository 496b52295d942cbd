import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { createUpdateController, DOWNLOAD_REMOVED, INSTALL_FAILED } from '../main/update/controller'
import { DownloadRemovedError, type DownloadEvent, type UpdateOffer } from '../main/update/plugin'
import {
  DOWNLOAD_FAILED,
  PREVIOUS_INSTALL_FAILED,
  RELAUNCH_FAILED,
  prepareUpdate,
  type PrepareDependencies,
} from '../main/update/prepare-update'
import { updateButtonState } from '../main/update/button-state'

// An offer of the fake feed; its download takes `downloadMs` of the fake clock.
function fakeOffer(version: string, options: { downloadMs?: number; downloadFails?: boolean } = {}) {
  const offer = {
    version,
    download: vi.fn(async (onEvent: (event: DownloadEvent) => void) => {
      onEvent({ event: 'Started', data: {} })
      if (options.downloadMs) await new Promise((resolve) => setTimeout(resolve, options.downloadMs))
      if (options.downloadFails) throw 'the download failed'
      onEvent({ event: 'Progress', data: { chunkLength: 10 } })
      onEvent({ event: 'Finished' })
    }),
    install: vi.fn(async () => {}),
    release: vi.fn(async () => {}),
  } satisfies UpdateOffer
  return offer
}

// The feed, the mark and the restart, all injected; `marks` records every write of the mark.
function world(offer: UpdateOffer | null | (() => Promise<UpdateOffer | null>), mark: string | null = null) {
  const state = { mark, marks: [] as Array<string | null>, relaunches: 0, relaunchFails: false }
  const deps: PrepareDependencies = {
    checkForUpdate: vi.fn(async () => (typeof offer === 'function' ? offer() : offer)),
    getCurrentVersion: async () => '0.1.44',
    readAttemptedVersion: () => state.mark,
    writeAttemptedVersion: (version) => {
      state.mark = version
      state.marks.push(version)
    },
    relaunchApp: async () => {
      state.relaunches += 1
      if (state.relaunchFails) throw 'exec failed'
    },
  }
  return { state, deps }
}

function controllerIn(w: ReturnType<typeof world>, matchActive = ref(false)) {
  const controller = createUpdateController({
    enabled: true,
    matchActive,
    dependencies: {
      getCurrentVersion: async () => '0.1.44',
      prepareUpdate: (callbacks) => prepareUpdate(callbacks, w.deps),
      relaunch: w.deps.relaunchApp,
    },
  })
  const button = () => updateButtonState(controller.phase.value, controller.action.value)
  return { controller, matchActive, button }
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(1_700_000_000_000)
})
afterEach(() => {
  vi.useRealTimers()
})

describe('prepareUpdate and the attempt mark', () => {
  const callbacks = () => ({ onUpdateFound: vi.fn(), onProgress: vi.fn() })

  it('a mark of the offered version is a previous install that did not take', async () => {
    const offer = fakeOffer('0.1.45')
    const w = world(offer, '0.1.45')
    const result = await prepareUpdate(callbacks(), w.deps)
    expect(result).toEqual({
      status: 'failed',
      currentVersion: '0.1.44',
      message: PREVIOUS_INSTALL_FAILED,
      retryable: false,
    })
    expect(offer.release).toHaveBeenCalledOnce()
    expect(offer.download).not.toHaveBeenCalled()
    expect(w.state.mark).toBe('0.1.45')
  })

  it('a newer offer than the mark proceeds and leaves the mark', async () => {
    const w = world(fakeOffer('0.1.46'), '0.1.45')
    const cb = callbacks()
    const result = await prepareUpdate(cb, w.deps)
    expect(result.status).toBe('ready')
    expect(cb.onUpdateFound).toHaveBeenCalledWith('0.1.46')
    expect(w.state.marks).toEqual([])
  })

  it('a mark of the running version is removed before the offer is handled', async () => {
    const w = world(fakeOffer('0.1.45'), '0.1.44')
    const order: string[] = []
    const write = w.deps.writeAttemptedVersion!
    w.deps.writeAttemptedVersion = (v) => {
      order.push(`mark ${v}`)
      write(v)
    }
    await prepareUpdate({ onUpdateFound: (v) => order.push(`found ${v}`), onProgress: () => {} }, w.deps)
    expect(order).toEqual(['mark null', 'found 0.1.45'])
  })

  it('no offer removes any mark', async () => {
    const w = world(null, '0.1.45')
    expect(await prepareUpdate(callbacks(), w.deps)).toEqual({
      status: 'up-to-date',
      currentVersion: '0.1.44',
    })
    expect(w.state.mark).toBeNull()
  })

  it.each([
    ['the check', () => Promise.reject('offline'), false],
    ['the download', fakeOffer('0.1.45', { downloadFails: true }), true],
  ])('a failure of %s is retryable and releases what it holds', async (_name, feed, releases) => {
    const offer = typeof feed === 'function' ? undefined : feed
    if (offer) offer.release.mockRejectedValue('release failed too')
    const w = world(feed)
    const result = await prepareUpdate(callbacks(), w.deps)
    expect(result).toEqual({
      status: 'failed',
      currentVersion: '0.1.44',
      message: DOWNLOAD_FAILED,
      retryable: true,
    })
    if (releases) expect(offer?.release).toHaveBeenCalledOnce()
  })

  it('the install writes the mark first, removes it when it fails, and reports a failed restart', async () => {
    const offer = fakeOffer('0.1.45')
    const w = world(offer)
    const result = await prepareUpdate(callbacks(), w.deps)
    if (result.status !== 'ready') throw new Error('not ready')
    offer.install.mockImplementationOnce(async () => {
      expect(w.state.mark).toBe('0.1.45')
      throw 'install failed'
    })
    await expect(result.update.installAndRelaunch(vi.fn())).rejects.toBe('install failed')
    expect(w.state.marks).toEqual(['0.1.45', null])

    w.state.relaunchFails = true
    const onRelaunchError = vi.fn()
    await result.update.installAndRelaunch(onRelaunchError)
    expect(onRelaunchError).toHaveBeenCalledWith(RELAUNCH_FAILED)
    expect(w.state.mark).toBe('0.1.45')
    // Installed: a second call and a dispose do nothing.
    await result.update.installAndRelaunch(onRelaunchError)
    result.update.dispose()
    expect(offer.install).toHaveBeenCalledTimes(2)
    expect(offer.release).not.toHaveBeenCalled()
  })
})

describe('the updater controller', () => {
  it('waits while the first status is missing, then 45 s from a status without a match', async () => {
    const offer = fakeOffer('0.1.45')
    const { controller, matchActive } = controllerIn(world(offer), ref(true))
    await controller.initialize()
    expect(controller.phase.value).toBe('waiting')
    expect(controller.progressPercent.value).toBe(100)
    await vi.advanceTimersByTimeAsync(120_000)
    expect(offer.install).not.toHaveBeenCalled()
    matchActive.value = false
    await vi.advanceTimersByTimeAsync(44_999)
    expect(offer.install).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(offer.install).toHaveBeenCalledOnce()
  })

  it('with no match at start, a download that ends after 20 s installs 25 s later', async () => {
    const offer = fakeOffer('0.1.45', { downloadMs: 20_000 })
    const w = world(offer)
    const { controller } = controllerIn(w)
    void controller.initialize()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(controller.phase.value).toBe('downloading')
    expect(controller.targetVersion.value).toBe('0.1.45')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(controller.phase.value).toBe('waiting')
    await vi.advanceTimersByTimeAsync(24_999)
    expect(offer.install).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(offer.install).toHaveBeenCalledOnce()
    expect(w.state.relaunches).toBe(1)
    expect(controller.phase.value).toBe('installing')
  })

  it('a match during the wait cancels it; the wait begins anew when the match ends', async () => {
    const offer = fakeOffer('0.1.45')
    const { controller, matchActive } = controllerIn(world(offer))
    await controller.initialize()
    await vi.advanceTimersByTimeAsync(40_000)
    matchActive.value = true
    expect(controller.phase.value).toBe('waiting')
    await vi.advanceTimersByTimeAsync(600_000)
    matchActive.value = false
    await vi.advanceTimersByTimeAsync(44_999)
    expect(offer.install).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(offer.install).toHaveBeenCalledOnce()
  })

  it('after a download failure, "Повторить" is offered and a focus re-checks only after 60 s', async () => {
    const w = world(fakeOffer('0.1.45', { downloadFails: true }))
    const { controller, button } = controllerIn(w)
    await controller.initialize()
    expect(controller.phase.value).toBe('error')
    expect(button()).toEqual({ shown: true, enabled: true, label: 'Повторить' })
    expect(controller.errorMessage.value).toBe(DOWNLOAD_FAILED)
    await vi.advanceTimersByTimeAsync(30_000)
    await controller.check()
    expect(w.deps.checkForUpdate).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(30_000)
    await controller.check()
    expect(w.deps.checkForUpdate).toHaveBeenCalledTimes(2)
  })

  it('"Повторить" checks and downloads again at once', async () => {
    let fails = true
    const offer = fakeOffer('0.1.45')
    offer.download.mockImplementation(async (onEvent) => {
      onEvent({ event: 'Started', data: { contentLength: 10 } })
      if (fails) throw 'offline'
      onEvent({ event: 'Finished' })
    })
    const { controller } = controllerIn(world(offer))
    await controller.initialize()
    fails = false
    await controller.runAction()
    expect(controller.phase.value).toBe('waiting')
    expect(controller.action.value).toBe('none')
    expect(controller.errorMessage.value).toBe('')
  })

  it('unforced checks come at most once every 15 min after an up-to-date answer', async () => {
    const w = world(null)
    const { controller } = controllerIn(w)
    await controller.initialize()
    expect(controller.phase.value).toBe('current')
    await vi.advanceTimersByTimeAsync(899_999)
    await controller.check()
    expect(w.deps.checkForUpdate).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    await controller.check()
    expect(w.deps.checkForUpdate).toHaveBeenCalledTimes(2)
  })

  it('a check while one runs waits for it instead of starting another', async () => {
    let answer: (offer: null) => void = () => {}
    const w = world(() => new Promise((resolve) => (answer = resolve)))
    const { controller } = controllerIn(w)
    const first = controller.initialize()
    await vi.advanceTimersByTimeAsync(0)
    const second = controller.check(true)
    answer(null)
    await Promise.all([first, second])
    expect(w.deps.checkForUpdate).toHaveBeenCalledTimes(1)
    expect(controller.phase.value).toBe('current')
  })

  it('a mark of the offered version shows the message without a button; 0.1.46 proceeds', async () => {
    const w = world(fakeOffer('0.1.45'), '0.1.45')
    const { controller, button } = controllerIn(w)
    await controller.initialize()
    expect(controller.phase.value).toBe('error')
    expect(controller.errorMessage.value).toBe(PREVIOUS_INSTALL_FAILED)
    expect(controller.action.value).toBe('none')
    expect(button()).toEqual({ shown: false })

    const next = controllerIn(world(fakeOffer('0.1.46'), '0.1.45'))
    await next.controller.initialize()
    expect(next.controller.phase.value).toBe('waiting')
  })

  it('a failed restart after the install offers "Перезапустить"; pressed, it restarts at once or after the wait', async () => {
    const offer = fakeOffer('0.1.45')
    const w = world(offer)
    w.state.relaunchFails = true
    const { controller, matchActive, button } = controllerIn(w)
    await controller.initialize()
    await vi.advanceTimersByTimeAsync(45_000)
    expect(controller.phase.value).toBe('error')
    expect(controller.errorMessage.value).toBe(RELAUNCH_FAILED)
    expect(button()).toEqual({ shown: true, enabled: true, label: 'Перезапустить' })
    await controller.check(true)
    expect(w.deps.checkForUpdate).toHaveBeenCalledTimes(1)

    // No match for 45 s already: at once.
    await controller.runAction()
    expect(w.state.relaunches).toBe(2)
    expect(controller.errorMessage.value).toBe('Перезапустите Quellix вручную')
    expect(controller.action.value).toBe('relaunch')

    // A match ended 10 s ago: after the rest of the wait.
    matchActive.value = true
    matchActive.value = false
    await vi.advanceTimersByTimeAsync(10_000)
    await controller.runAction()
    expect(controller.phase.value).toBe('waiting')
    expect(w.state.relaunches).toBe(2)
    await vi.advanceTimersByTimeAsync(35_000)
    expect(w.state.relaunches).toBe(3)
    expect(offer.install).toHaveBeenCalledOnce()
  })

  it('a failed install offers "Обновить", which installs the held update again without a download', async () => {
    const offer = fakeOffer('0.1.45')
    offer.install.mockRejectedValueOnce('disk full')
    const w = world(offer)
    const { controller, button } = controllerIn(w)
    await controller.initialize()
    await vi.advanceTimersByTimeAsync(45_000)
    expect(controller.errorMessage.value).toBe(INSTALL_FAILED)
    expect(button()).toEqual({ shown: true, enabled: true, label: 'Обновить' })
    expect(w.state.mark).toBeNull()
    await controller.runAction()
    expect(offer.install).toHaveBeenCalledTimes(2)
    expect(offer.download).toHaveBeenCalledOnce()
    expect(w.state.relaunches).toBe(1)
  })

  it('a downloaded file the plugin removed releases the offer, and "Повторить" checks and downloads anew', async () => {
    const removed = fakeOffer('0.1.45')
    removed.install.mockRejectedValue(new DownloadRemovedError())
    const fresh = fakeOffer('0.1.45')
    const offers = [removed, fresh]
    const w = world(async () => offers.shift() ?? null)
    const { controller, button } = controllerIn(w)
    await controller.initialize()
    await vi.advanceTimersByTimeAsync(45_000)
    expect(controller.phase.value).toBe('error')
    expect(controller.errorMessage.value).toBe(DOWNLOAD_REMOVED)
    expect(button()).toEqual({ shown: true, enabled: true, label: 'Повторить' })
    expect(removed.release).toHaveBeenCalledOnce()
    expect(w.state.mark).toBeNull()

    // The quiet period is over already: the new download installs at once.
    await controller.runAction()
    expect(w.deps.checkForUpdate).toHaveBeenCalledTimes(2)
    expect(fresh.download).toHaveBeenCalledOnce()
    expect(fresh.install).toHaveBeenCalledOnce()
    expect(removed.install).toHaveBeenCalledOnce()
    expect(w.state.relaunches).toBe(1)
  })

  it('dispose releases a held update, and one that arrives after it', async () => {
    const held = fakeOffer('0.1.45')
    const first = controllerIn(world(held), ref(true))
    await first.controller.initialize()
    first.controller.dispose()
    expect(held.release).toHaveBeenCalledOnce()

    const late = fakeOffer('0.1.45', { downloadMs: 1000 })
    const second = controllerIn(world(late))
    const started = second.controller.initialize()
    await vi.advanceTimersByTimeAsync(500)
    second.controller.dispose()
    await vi.advanceTimersByTimeAsync(1000)
    await started
    expect(late.release).toHaveBeenCalledOnce()
    await vi.advanceTimersByTimeAsync(100_000)
    expect(late.install).not.toHaveBeenCalled()
  })

  it('not enabled, it stays "current" on the fallback version and never checks', async () => {
    const prepare = vi.fn()
    const controller = createUpdateController({
      enabled: false,
      matchActive: ref(false),
      dependencies: { prepareUpdate: prepare, getCurrentVersion: async () => '0.1.44' },
    })
    expect(controller.phase.value).toBe('current')
    await controller.initialize()
    await controller.check(true)
    await controller.runAction()
    expect(prepare).not.toHaveBeenCalled()
    expect(controller.currentVersion.value).toBe('0.1.44')
    expect(controller.phase.value).toBe('current')
  })
})

describe('useUpdater', () => {
  it('counts a match until a status shows none, and waits 45 s from that status', async () => {
    const { useUpdater } = await import('../main/update/use-updater')
    const status = ref<{ game?: { phase?: string } } | undefined>(undefined)
    const gsiLive = ref(false)
    const offer = fakeOffer('0.1.45')
    const w = world(offer)
    const updater = useUpdater(
      { status: () => status.value, gsiLive: () => gsiLive.value },
      {
        getCurrentVersion: async () => '0.1.44',
        prepareUpdate: (callbacks) => prepareUpdate(callbacks, w.deps),
        relaunch: w.deps.relaunchApp,
      },
      true,
    )
    await updater.initialize()
    expect(updater.phase.value).toBe('waiting')
    status.value = { game: { phase: 'unknown' } }
    await vi.advanceTimersByTimeAsync(20_000)
    gsiLive.value = true
    await vi.advanceTimersByTimeAsync(100_000)
    expect(offer.install).not.toHaveBeenCalled()
    gsiLive.value = false
    // Still a match: the phase was never "post_game" since it ran.
    await vi.advanceTimersByTimeAsync(100_000)
    expect(offer.install).not.toHaveBeenCalled()
    status.value = { game: { phase: 'post_game' } }
    await vi.advanceTimersByTimeAsync(44_999)
    expect(offer.install).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(offer.install).toHaveBeenCalledOnce()
  })
})
