// Title-bar states that the update and support screens own and set.
import { ref } from 'vue'

// True once an update check has found a newer version.
export const updateAvailable = ref(false)
// Support tickets with an answer the user has not read.
export const answeredTicketCount = ref(0)
