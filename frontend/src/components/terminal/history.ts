// Bumped after a command line has been recorded, so open history lists reload.

import { ref } from 'vue'

export const historyRevision = ref(0)
