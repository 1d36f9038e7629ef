export { Sidecar } from "./sidecar";
export type {
  AttestOptions,
  RequestOptions,
  SidecarEventMap,
  SidecarEventName,
  SidecarEvents,
  SidecarExit,
  SidecarOptions,
  WaitOptions,
} from "./sidecar";
export { SidecarError } from "./errors";
export type { SidecarErrorCode, SidecarErrorDetails } from "./errors";
export * from "./protocol";
export {
  base64UrlDecode,
  chainOf,
  DEFAULT_MAX_CLOCK_SKEW_SECONDS,
  DEFAULT_REPORT_DOMAIN_TAG,
  deriveAttestationKey,
  deriveReportKey,
  SIDECAR_VERSION,
  verifyAttestationToken,
  verifySessionReport,
} from "./verify";
export type {
  AttestationClaims,
  RejectReason,
  ReportRejectReason,
  SessionReportClaims,
  SessionReportVerifyOptions,
  SessionReportVerifyResult,
  VerifyKey,
  VerifyOptions,
  VerifyResult,
} from "./verify";
