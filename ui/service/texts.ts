// Every text of the service layer the user can see: the resumable upload's failures and the
// failures of processing jobs.

export const UPLOAD = {
  badAddress: 'Ungültige Upload-Adresse.',
  signInAgain: 'Bitte erneut anmelden und den Upload fortsetzen.',
  expired: 'Die Anmeldung ist abgelaufen. Bitte erneut anmelden.',
  forbidden: 'Kein Schreibzugriff auf diesen Upload. Bitte Gruppenzugriff prüfen.',
  tooLarge: 'Diese Datei überschreitet das Upload-Limit.',
  // The service's answer when a song's bytes do not have the digest it was registered with.
  digestMismatch: 'Die hochgeladene Datei passt nicht zur angemeldeten Prüfsumme. Bitte den Upload verwerfen und die Datei erneut hochladen.',
  refused: 'Der Server hat den Upload abgelehnt. Bitte Datei und Gruppenzugriff prüfen.',
  interrupted: 'Upload unterbrochen. Anmeldung prüfen und dieselbe Datei erneut auswählen, um fortzusetzen.',
  paused: 'Upload pausiert. Dieselbe Datei später erneut auswählen.',
} as const;

/** The connection texts of a page's change-feed channel. */
export const LIVE = {
  connecting: 'Verbinde …',
  subscribed: 'Verbunden – Live-Daten werden geladen',
  reconnecting: 'Verbindung wird wiederhergestellt',
  live: 'Live verbunden',
} as const;

/**
 * A failed job's text per code the worker reports (native/worker/job.h, `failure::`). The code
 * `job.processing` has none: such a failure is told in its own words, the stored message.
 */
export const JOB_FAILURES = {
  'claim.bad_id': 'Ungültige Kennung im Auftrag.',
  'claim.unknown_kind': 'Unbekannte Auftragsart.',
  'claim.missing_input': 'Der Datensatz des Auftrags fehlt.',
  'claim.foreign_path': 'Der Pfad gehört nicht zur Band dieses Auftrags.',
  'claim.missing_stem': 'Die Begleitspur des Songs fehlt.',
  'claim.bad_settings': 'Die Einstellungen des Mixes sind ungültig.',
  'claim.incomplete_take': 'Ein Take des Mixes ist unvollständig.',
  'job.original_missing': 'Die hochgeladene Datei fehlt.',
  'job.take_missing': 'Ein ausgewählter Take fehlt.',
  'job.no_workspace': 'Kein Platz für die Arbeitsdateien.',
  'job.out_of_memory': 'Die Verarbeitung brauchte mehr Speicher als erlaubt.',
  'job.not_started': 'Der Auftrag konnte nicht gestartet werden.',
  'job.too_long': 'Die Verarbeitung hat zu lange gedauert.',
  'job.limit_killed': 'Die Verarbeitung wurde wegen ihres Zeit- oder Speicherlimits abgebrochen.',
  'job.crashed': 'Die Verarbeitung ist abgestürzt.',
  'job.failed': 'Verarbeitung fehlgeschlagen.',
  'job.processing': null,
} as const satisfies Record<string, string | null>;
