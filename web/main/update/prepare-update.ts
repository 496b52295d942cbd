// Finding and downloading an update, and the mark that tells after a restart whether its install took.
import { checkForUpdate, readAppVersion, relaunchApp, type DownloadEvent, type UpdateOffer } from './plugin'

export const ATTEMPT_MARK_KEY = 'quellix.update-attempt'
export const DOWNLOAD_FAILED = 'Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз'
export const PREVIOUS_INSTALL_FAILED =
  'Предыдущее обновление не установилось. Скачайте новую версию Quellix с сайта'
export const RELAUNCH_FAILED = 'Обновление установлено. Перезапустите Quellix вручную'

export interface DownloadProgress {
  downloadedBytes: number
  totalBytes?: number
  percent?: number
}

export interface PreparedUpdate {
  readonly version: string
  installAndRelaunch(onRelaunchError: (message: string) => void): Promise<void>
  dispose(): void
}

export type PrepareResult =
  | { status: 'up-to-date'; currentVersion: string }
  | { status: 'ready'; currentVersion: string; update: PreparedUpdate }
  | { status: 'failed'; currentVersion: string; message: string; retryable: boolean }

export interface PrepareDependencies {
  checkForUpdate?: () => Promise<UpdateOffer | null>
  getCurrentVersion?: () => Promise<string>
  readAttemptedVersion?: () => string | null
  /** `null` removes the mark. */
  writeAttemptedVersion?: (version: string | null) => void
  relaunchApp?: () => Promise<void>
}

export interface PrepareCallbacks {
  onUpdateFound: (version: string) => void
  onProgress: (progress: DownloadProgress) => void
}

// An unreadable mark counts as absent and a failed write is ignored: the storage never fails the flow.
export function readAttemptMark(): string | null {
  try {
    return window.localStorage.getItem(ATTEMPT_MARK_KEY)
  } catch {
    return null
  }
}

export function writeAttemptMark(version: string | null): void {
  try {
    if (version === null) window.localStorage.removeItem(ATTEMPT_MARK_KEY)
    else window.localStorage.setItem(ATTEMPT_MARK_KEY, version)
  } catch {
    // ignored, as above
  }
}

/** Turns a download's events into progress records. */
export function trackDownloadProgress(onProgress: (progress: DownloadProgress) => void) {
  let downloaded = 0
  let total: number | undefined
  return (event: DownloadEvent) => {
    if (event.event === 'Started') {
      downloaded = 0
      total = event.data.contentLength ?? undefined
    } else if (event.event === 'Progress') {
      downloaded += event.data.chunkLength
    } else if (total !== undefined) {
      downloaded = total
    }
    const progress: DownloadProgress = { downloadedBytes: downloaded, totalBytes: total }
    if (total !== undefined && total > 0)
      progress.percent = Math.min(100, Math.round((downloaded * 100) / total))
    onProgress(progress)
  }
}

async function releaseQuietly(offer: UpdateOffer): Promise<void> {
  try {
    await offer.release()
  } catch {
    // a failure to release is ignored
  }
}

function preparedUpdate(
  offer: UpdateOffer,
  writeMark: (version: string | null) => void,
  relaunch: () => Promise<void>,
): PreparedUpdate {
  let done = false
  return {
    version: offer.version,
    async installAndRelaunch(onRelaunchError) {
      if (done) return
      writeMark(offer.version)
      try {
        await offer.install()
      } catch (error) {
        writeMark(null)
        throw error
      }
      done = true
      try {
        await relaunch()
      } catch {
        onRelaunchError(RELAUNCH_FAILED)
      }
    },
    dispose() {
      if (done) return
      done = true
      void releaseQuietly(offer)
    },
  }
}

/** Asks the feed, checks the attempt mark and downloads the offer. Never fails: failures are results. */
export async function prepareUpdate(
  { onUpdateFound, onProgress }: PrepareCallbacks,
  dependencies: PrepareDependencies = {},
): Promise<PrepareResult> {
  const check = dependencies.checkForUpdate ?? checkForUpdate
  const readMark = dependencies.readAttemptedVersion ?? readAttemptMark
  const writeMark = dependencies.writeAttemptedVersion ?? writeAttemptMark
  const currentVersion = await (dependencies.getCurrentVersion ?? readAppVersion)()
  let offer: UpdateOffer | null = null
  try {
    offer = await check()
    if (offer === null) {
      writeMark(null)
      return { status: 'up-to-date', currentVersion }
    }
    const mark = readMark()
    if (mark === currentVersion) {
      // The last install took effect.
      writeMark(null)
    } else if (mark === offer.version) {
      await releaseQuietly(offer)
      return { status: 'failed', currentVersion, message: PREVIOUS_INSTALL_FAILED, retryable: false }
    }
    onUpdateFound(offer.version)
    await offer.download(trackDownloadProgress(onProgress))
    const update = preparedUpdate(offer, writeMark, dependencies.relaunchApp ?? relaunchApp)
    return { status: 'ready', currentVersion, update }
  } catch {
    if (offer !== null) await releaseQuietly(offer)
    return { status: 'failed', currentVersion, message: DOWNLOAD_FAILED, retryable: true }
  }
}
