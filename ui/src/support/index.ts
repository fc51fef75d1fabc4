// What the title bar needs of the support screen.
export {
  supportState,
  openSupport,
  closeSupport,
  refreshSupportSummary,
  startSupportSummary,
  supportBadgeText,
  SUMMARY_INTERVAL_MS,
} from './state'
export { default as SupportDialog } from '../components/support/SupportDialog.vue'
