// The sidecar's messages as they arrive on its standard output, one JSON object per line.

/** The attestation object of the `ready` event and of the `attest` reply. */
export interface AttestationData {
  token: string;
  asarHash: string;
  asar_sha256: string;
  sidecar_sha256: string;
  timestamp: number;
  ts: number;
  deviceId: string;
  device_id: string;
  nonce: string;
  sidecarPid: number;
  pid: number;
  ppid: number;
  platform: string;
  sidecarVersion: string;
}

/** The first line: the sidecar is ready and carries its start-up attestation. */
export interface ReadyEvent {
  event: "ready";
  type: "ready";
  trusted: boolean;
  message: string;
  data: AttestationData;
}

interface Reply<E extends string, K extends string> {
  event: E;
  type: "result";
  key: K;
  success: boolean;
}

export interface PongReply extends Reply<"pong", "ping"> {
  message: string;
}
export interface AccessibilityStatusReply extends Reply<"accessibility_status", "check_accessibility"> {
  trusted: boolean;
  data: { trusted: boolean };
}
/** A permission the lockdown's event tap cannot work without. */
export type LockdownPermission = "accessibility" | "post_event_access";
// ---------------------------------------------------------------- exam policy

/**
 * An application, by one or more of these; all the fields given must match. `bundleId` is
 * compared without ASCII case, `executable` is the executable's file name (exact), `teamId` (10
 * characters A-Z 0-9) needs code validly signed by that team, `pathPrefix` (absolute) matches an
 * executable or bundle path equal to it or inside it as a folder.
 */
export interface AppMatcher {
  bundleId?: string;
  executable?: string;
  teamId?: string;
  pathPrefix?: string;
}

/** A built-in Apple assistive tool (Apple-signed, known by its signing identifier), such as "voiceover". */
export interface AssistiveToolMatcher {
  assistiveTool: string;
}

/** What an exam allows and forbids, sent with `start_lockdown`; every field is optional. */
export interface ExamPolicy {
  /** Applications that must not run during the exam. */
  prohibitedApps?: AppMatcher[];
  /** A prohibited application already running at the start: refuse the start (default) or terminate it. */
  onRunning?: "refuse" | "terminate";
  /** Applications (and assistive tools) whose windows may cover the exam. */
  permittedApps?: Array<AppMatcher | AssistiveToolMatcher>;
  keys?: {
    /** Shortcuts of the built-in blocking table to let through, as `key_blocked` names them ("Cmd+H", "Cmd+Shift+3", "NX_MENU", "Globe"). */
    allow?: string[];
    /** Shortcuts to block as well ("Cmd+C", "Cmd+Shift+V"; modifiers Cmd, Ctrl, Option, Shift, Fn). */
    block?: string[];
  };
  clipboard?: {
    clearOnStart?: boolean;
    clearOnStop?: boolean;
  };
}

/** The policy as the sidecar applies it: every default filled in. */
export interface AppliedExamPolicy {
  prohibitedApps: AppMatcher[];
  onRunning: "refuse" | "terminate";
  permittedApps: Array<AppMatcher | AssistiveToolMatcher>;
  keys: { allow: string[]; block: string[] };
  clipboard: { clearOnStart: boolean; clearOnStop: boolean };
}

/** How a prohibited application was recognised: the first field of the matcher it satisfied. */
export type ProhibitedAppMatch = "bundleId" | "executable" | "teamId" | "pathPrefix";

/** A running application that a policy prohibits. */
export interface ProhibitedAppInfo {
  pid: number;
  name: string;
  bundleId: string;
  /** The executable's file name. */
  executable: string;
  matchedBy: ProhibitedAppMatch;
}

/** Why a start was refused, when the reply says. */
export type LockdownStartRefusal =
  /** The policy is unusable; `field` names the part at fault (e.g. "policy.keys.allow[1]") and nothing was locked. */
  | "invalid_policy"
  /** Prohibited applications run and `onRunning` is "refuse"; see `runningProhibitedApps`. */
  | "prohibited_apps_running"
  | (string & {});

export interface LockdownStartedReply extends Reply<"lockdown_started", "start_lockdown"> {
  trusted: boolean;
  hookActive: boolean;
  watchdogActive: boolean;
  /** CGPreflightPostEventAccess: whether a tap may drop events (granted under Accessibility). */
  postEventAccess: boolean;
  /** CGPreflightListenEventAccess (Input Monitoring): reported only, the lockdown does not need it. */
  listenEventAccess: boolean;
  /** Whether secure event input is on (a password field has the keyboard): keys then bypass the tap. */
  secureEventInput: boolean;
  /** On a start refused for a permission: which are missing. */
  missingPermissions?: LockdownPermission[];
  /** On a start refused for a permission: where the user grants it, "Privacy & Security > Accessibility". */
  settingsPane?: string;
  /** The policy as applied, defaults filled in (all defaults when none was sent); absent when it was refused as invalid. */
  policy?: AppliedExamPolicy;
  /** SHA-256 (64 lowercase hex) of the sidecar's compact JSON of `policy`, keys sorted; the session report carries it. */
  policySha256?: string;
  /** On success: the session's id (32 lowercase hex), the one its session report names. */
  sessionId?: string;
  reason?: LockdownStartRefusal;
  /** With "invalid_policy": the part of the policy at fault. */
  field?: string;
  /** With "prohibited_apps_running". */
  runningProhibitedApps?: ProhibitedAppInfo[];
  /** With `onRunning: "terminate"`: the prohibited applications ended at the start. */
  terminatedApps?: ProhibitedAppInfo[];
  /** With a policy that clears the clipboard at the start: whether it was cleared. */
  clipboardCleared?: boolean;
  message: string;
}
export interface LockdownStoppedReply extends Reply<"lockdown_stopped", "stop_lockdown"> {
  message: string;
}
export interface HookPausedReply extends Reply<"hook_paused", "pause_hook"> {
  message: string;
}
export interface HookResumedReply extends Reply<"hook_resumed", "resume_hook"> {
  message: string;
}
export interface AsarRefreshedReply extends Reply<"asar_refreshed", "refresh_asar"> {
  asarHash: string;
  data: { asarHash: string };
}
export interface AttestationReply extends Reply<"attestation", "attest"> {
  token: string;
  message: string;
  data: AttestationData;
}

/** What a session report says about a session: what its token signs, in the names of the reply's `data`. */
export interface SessionReportFields {
  /** The session is still open. */
  active: boolean;
  /** The hash chain over the session's evidence lines (64 lowercase hex). */
  chain: string;
  /** Evidence lines per event kind; only the kinds seen. */
  counts: Partial<Record<EvidenceKind, number>>;
  deviceId: string;
  /** Evidence lines chained in all. */
  events: number;
  nonce: string;
  /** The last hook_paused or hook_resumed of the session was a pause. */
  paused: boolean;
  policySha256: string;
  /** Seconds since 1970; only when the session has closed. */
  sessionEnded?: number;
  sessionId: string;
  /** Sessions this sidecar process has opened so far, 1 for the first. */
  sessionNumber: number;
  sessionStarted: number;
  sidecarPid: number;
  sidecarVersion: string;
  /** When the report was made, seconds since 1970. */
  timestamp: number;
}
/** The `data` of a `session_report` reply. */
export interface SessionReportData extends SessionReportFields {
  token: string;
}
/** On success `token` and `data`; refused (no nonce, a nonce too long, no session yet) with only `message`. */
export interface SessionReportReply extends Reply<"session_report", "session_report"> {
  token?: string;
  data?: SessionReportData;
  message: string;
}

export interface VmReport {
  isVm: boolean;
  is_vm: boolean;
  isRemote: boolean;
  is_remote: boolean;
  vmType: string;
  vm_type: string;
  hwModel: string;
  cpuBrand: string;
  vmmPresent: number;
  indicators: string[];
}
export interface VmStatusReply
  extends Reply<"vm_status", "check_vm">,
    Pick<VmReport, "isVm" | "is_vm" | "isRemote" | "is_remote" | "vmType" | "vm_type" | "indicators"> {
  data: VmReport;
}

export interface DisplayReport {
  ok: boolean;
  count: number;
  onlineCount: number;
  activeCount: number;
  isMirrored: boolean;
  universalControlActive: boolean;
  labels: string[];
}
export interface DisplayStatusReply extends Reply<"display_status", "check_displays">, DisplayReport {
  data: DisplayReport;
}

export interface ShutdownReply extends Reply<"shutdown", "stop"> {
  message: string;
}

// ---------------------------------------------------------------- spontaneous events

export interface HookInstalledEvent {
  event: "hook_installed";
  type: "hook_installed";
  message: string;
}
/** The event tap could not be created (written before the failed `lockdown_started`); a Sidecar emits it as `sidecar_error`. */
export interface ErrorEvent {
  event: "error";
  type: "error";
  message: string;
}
export interface LockdownFailedEvent {
  event: "lockdown_failed";
  type: "lockdown_failed";
  reason: string;
  message: string;
}
export interface KeyBlockedEvent {
  event: "key_blocked";
  type: "key_blocked";
  /** A short label such as "Cmd+Tab" or "Injected_Key". */
  key: string;
  description: string;
  desc: string;
}
export interface DisplayViolationEvent extends DisplayReportWithoutOk {
  event: "display_violation";
  type: "display_violation";
}
type DisplayReportWithoutOk = Omit<DisplayReport, "ok">;

/** Why a window counted as an overlay. */
export type OverlayReason =
  | "capture_excluded_overlay"
  | "lsui_element_overlay"
  | "layer_zero_front_overlay"
  | "floating_overlay"
  | (string & {});

interface OverlayBase {
  owner: string;
  pid: number;
  layer: number;
  reason: OverlayReason;
}
/** The owner was hidden or terminated. */
export interface OverlayBlockedEvent extends OverlayBase {
  event: "overlay_blocked";
  type: "overlay_blocked";
  sharingState: number;
  signingId: string;
  escalated: boolean;
  terminated: boolean;
}
/** The response did not get rid of the owner. */
export interface OverlayBlockedFailedEvent extends OverlayBase {
  event: "overlay_blocked_failed";
  type: "overlay_blocked_failed";
  sharingState: number;
  signingId: string;
  strikes: number;
}
/** The overlay came back three times or more. */
export interface OverlayPersistentEvent extends OverlayBase {
  event: "overlay_persistent";
  type: "overlay_persistent";
  strikes: number;
}
/** The owner runs as another user and was only reported. */
export interface ElevatedOverlayDetectedEvent extends OverlayBase {
  event: "elevated_overlay_detected";
  type: "elevated_overlay_detected";
  sharingState: number;
  signingId: string;
}
export interface VmDetectedEvent {
  event: "vm_detected";
  type: "vm_detected";
  /** The machine type, such as "VMware". */
  key: string;
  desc: string;
}

/** A protection the lockdown depends on. */
export type LockdownProtection = "event_tap" | "accessibility" | "post_event_access" | "secure_event_input";
/**
 * A protection of a running lockdown was lost ("degraded") or came back ("restored"); each
 * change is reported once. Pause the exam or warn the proctor while `degraded` is not empty.
 */
export interface LockdownHealthEvent {
  event: "lockdown_health";
  type: "lockdown_health";
  protection: LockdownProtection;
  state: "degraded" | "restored";
  /** Only with "degraded". */
  reason?:
    | "disabled_by_timeout"
    | "disabled_by_user_input"
    | "disabled"
    | "permission_revoked"
    | "secure_event_input_enabled";
  /** Only for a degraded "accessibility" or "post_event_access": where the user grants it again. */
  settingsPane?: string;
  /** Every protection still lost after this change; empty when the lockdown is whole again. */
  degraded: LockdownProtection[];
  message: string;
}

/** A prohibited application ran during the exam; `action` says what was done about it. */
export interface ProhibitedAppEvent extends ProhibitedAppInfo {
  event: "prohibited_app";
  type: "prohibited_app";
  /** "failed": it could not be ended. */
  action: "terminate" | "force_terminate" | "kill" | "failed";
  message: string;
}

export type SpontaneousEvent =
  | HookInstalledEvent
  | LockdownHealthEvent
  | ErrorEvent
  | LockdownFailedEvent
  | KeyBlockedEvent
  | DisplayViolationEvent
  | OverlayBlockedEvent
  | OverlayBlockedFailedEvent
  | OverlayPersistentEvent
  | ElevatedOverlayDetectedEvent
  | VmDetectedEvent
  | ProhibitedAppEvent;

export const SPONTANEOUS_EVENTS: ReadonlySet<string> = new Set<SpontaneousEvent["event"]>([
  "hook_installed",
  "error",
  "lockdown_failed",
  "lockdown_health",
  "key_blocked",
  "display_violation",
  "overlay_blocked",
  "overlay_blocked_failed",
  "overlay_persistent",
  "elevated_overlay_detected",
  "vm_detected",
  "prohibited_app",
]);

// ---------------------------------------------------------------- session evidence

/** The events that are evidence of a session: chained and counted by its report. */
export const EVIDENCE_KINDS = [
  "key_blocked",
  "overlay_blocked",
  "overlay_blocked_failed",
  "overlay_persistent",
  "elevated_overlay_detected",
  "display_violation",
  "prohibited_app",
  "lockdown_health",
  "lockdown_failed",
  "hook_paused",
  "hook_resumed",
  "lockdown_started",
  "lockdown_stopped",
] as const;
export type EvidenceKind = (typeof EVIDENCE_KINDS)[number];
export const isEvidenceKind = (event: unknown): event is EvidenceKind => (EVIDENCE_KINDS as readonly unknown[]).includes(event);

/** One line of a session's evidence, exactly as the sidecar wrote it. */
export interface EvidenceEvent {
  /** The session it belongs to. */
  sessionId: string;
  /** The line's text as received, without its line feed: forward it unchanged. */
  line: string;
  /** Its `event`. */
  event: EvidenceKind;
}

/** The evidence lines of a session, in the order the sidecar wrote them. */
export interface SessionEvidence {
  sessionId: string;
  /** Whether the session is still open. */
  active: boolean;
  lines: string[];
}

/** Any line from the sidecar: always an object with `event`. */
export interface WireMessage {
  event: string;
  type?: string;
  key?: string;
  success?: boolean;
  message?: string;
  [field: string]: unknown;
}

/** The prefix of the sidecar's answer to a command it does not know. */
export const UNKNOWN_COMMAND_PREFIX = "Lệnh không hợp lệ: '";
