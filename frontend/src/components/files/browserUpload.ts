// Uploading from a browser page (`velmora --serve`), where no native picker
// exists and dropped files arrive as File objects rather than paths. Offered
// only when the backend has a way to receive the bytes; otherwise the panel
// uses UploadDialog and shows its error ("application not ready").

let offered = false

/** Whether uploads go through the browser's own file picker. */
export function browserUploadOffered(): boolean {
  return offered
}

/** Switches the browser path on or off (set once the backend says it can take streamed files). */
export function setBrowserUploadOffered(v: boolean): void {
  offered = v
}

/**
 * Lets the user pick files in the browser and uploads them into `dir`;
 * resolves to the upload's completion, or null when nothing was chosen.
 */
export async function pickAndUpload(sessionId: string, dir: string): Promise<Promise<void> | null> {
  const chosen = await pickFiles()
  if (chosen.length === 0) return null
  return uploadFiles(sessionId, chosen, dir)
}

function pickFiles(): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement('input')
    input.type = 'file'
    input.multiple = true
    input.style.display = 'none'
    input.addEventListener('change', () => {
      resolve(Array.from(input.files ?? []))
      input.remove()
    })
    input.addEventListener('cancel', () => {
      resolve([])
      input.remove()
    })
    document.body.appendChild(input)
    input.click()
  })
}

/** Sends files picked or dropped in the browser to the session's folder `dir`. */
export async function uploadFiles(_sessionId: string, _files: File[], _dir: string): Promise<void> {
  throw new Error('application not ready')
}
