// The update model of one view: subscribes to the four update events, then
// reads the stored state and the running version together. Load failures are
// silent (the view stays hidden or shows its default line).

import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import { update } from '@/api'
import { getAppInfo } from '@/services/appInfo'
import { off, on, type EventHandler } from '@/services/bridge'
import { Events } from '@/services/events'
import {
  applyUpdateEvent,
  emptyModel,
  modelFromState,
  packageManagerCommand,
  type UpdateEvent,
  type UpdateModel,
} from './update'

export function useUpdateModel() {
  const model = ref<UpdateModel>(emptyModel())
  const current = ref('')
  const loaded = ref(false)
  // "dpkg" when the Debian package owns the program: new versions come through apt.
  const managedBy = ref('')
  const arch = ref('')
  const packageCommand = computed(() => packageManagerCommand(managedBy.value, model.value.latestVersion, arch.value))

  const subs: Array<[string, EventHandler]> = [
    [Events.UpdateAvailable, (ev) => apply({ kind: 'available', data: ev.data })],
    [Events.UpdateProgress, (ev) => apply({ kind: 'progress', data: ev.data })],
    [Events.UpdateReady, (ev) => apply({ kind: 'ready', data: ev.data })],
    [Events.UpdateFailed, (ev) => apply({ kind: 'failed', data: ev.data })],
  ]

  function apply(ev: UpdateEvent) {
    model.value = applyUpdateEvent(model.value, ev)
    // A download started elsewhere (another view, another page) names no version: read it.
    if (ev.kind !== 'available' && !model.value.latestVersion) {
      update
        .getState()
        .then((s) => {
          if (model.value.latestVersion || !s) return
          model.value = {
            ...model.value,
            latestVersion: typeof s.latestVersion === 'string' ? s.latestVersion : '',
            assetSize: typeof s.assetSize === 'number' ? s.assetSize : 0,
            notes: typeof s.releaseNotes === 'string' ? s.releaseNotes : '',
          }
        })
        .catch(() => {})
    }
  }

  /** Replaces the model from a stored state (keeping a running download's progress). */
  function setState(s: Parameters<typeof modelFromState>[0]) {
    const m = modelFromState(s, current.value)
    if (model.value.downloading) {
      m.downloading = true
      m.percent = model.value.percent
    }
    model.value = m
  }

  onMounted(async () => {
    for (const [name, h] of subs) on(name, h)
    try {
      const [state, info] = await Promise.all([update.getState(), getAppInfo()])
      current.value = info.version
      arch.value = info.arch
      setState(state)
      const install = await update.getInstallInfo().catch(() => null)
      managedBy.value = typeof install?.managedBy === 'string' ? install.managedBy : ''
    } catch {
      // silent: the badge stays hidden
    } finally {
      loaded.value = true
    }
  })

  onBeforeUnmount(() => {
    for (const [name, h] of subs) off(name, h)
  })

  return { model, current, loaded, setState, apply, managedBy, packageCommand }
}
