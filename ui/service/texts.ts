// Every text of the service layer the user can see: the resumable upload's failures.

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
