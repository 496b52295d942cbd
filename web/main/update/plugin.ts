// The desktop shell's update and process plugins as the updater uses them. Outside the shell there is
// nothing to update: a check finds nothing and the rest does nothing.
import { invokeNative, isDesktopRuntime } from '../../shared/native-bridge'
import { subscribeNativeEvent } from '../../shared/theme'

/** The page's own version at build time, the same as the package version. */
export const FALLBACK_VERSION = '0.1.44'

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

/** An offer of the update feed, held by the plugin under `rid` until it is released. */
export interface UpdateOffer {
  readonly version: string
  download(onEvent: (event: DownloadEvent) => void): Promise<void>
  install(): Promise<void>
  release(): Promise<void>
}

interface OfferRecord {
  rid: number
  version: string
  currentVersion: string
  date: string
  body: string
}

type DownloadEventRecord = DownloadEvent & { rid: number }

const DOWNLOAD_EVENT = 'updater:download'

/** The plugin's answer to an install whose downloaded file no longer verified: the file is gone. */
export const PLUGIN_DOWNLOAD_REMOVED = 'the downloaded update was removed: download it again'

/** An install that found the downloaded file unusable: only a new check and download can bring the update. */
export class DownloadRemovedError extends Error {
  constructor() {
    super(PLUGIN_DOWNLOAD_REMOVED)
    this.name = 'DownloadRemovedError'
  }
}

function heldOffer(record: OfferRecord): UpdateOffer {
  const rid = record.rid
  return {
    version: record.version,
    async download(onEvent) {
      // Listening first: the plugin sends the download's events while the call runs.
      const stop = await subscribeNativeEvent<DownloadEventRecord>(DOWNLOAD_EVENT, ({ payload }) => {
        if (payload.rid === rid) onEvent(payload)
      })
      try {
        await invokeNative('plugin:updater|download', { rid })
      } finally {
        stop()
      }
    },
    async install() {
      try {
        await invokeNative('plugin:updater|install', { rid })
      } catch (failure) {
        throw failure === PLUGIN_DOWNLOAD_REMOVED ? new DownloadRemovedError() : failure
      }
    },
    async release() {
      await invokeNative('plugin:resources|close', { rid })
    },
  }
}

/** The feed's offer of a newer version, or none. */
export async function checkForUpdate(): Promise<UpdateOffer | null> {
  if (!isDesktopRuntime()) return null
  const record = await invokeNative<OfferRecord | null>('plugin:updater|check')
  return record === null ? null : heldOffer(record)
}

/** Restarts the application: the installed version starts in place of this one. */
export async function relaunchApp(): Promise<void> {
  if (!isDesktopRuntime()) return
  await invokeNative('plugin:process|restart')
}

/** The version the shell reports for the running application; the build's own when it cannot be read. */
export async function readAppVersion(): Promise<string> {
  if (!isDesktopRuntime()) return FALLBACK_VERSION
  try {
    const version = await invokeNative<unknown>('plugin:app|version')
    return typeof version === 'string' && version !== '' ? version : FALLBACK_VERSION
  } catch {
    return FALLBACK_VERSION
  }
}
