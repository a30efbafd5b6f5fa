// Every text of the song library page.
import { LIMITS } from '../shared/limits';
import { count } from '../shared/format';

export const LIBRARY = {
  title: 'Songbibliothek',
  groupBar: 'Deine Gruppe',
  groupSelect: 'Deine Band',
  chooseGroup: 'Gruppe wählen',
  invite: 'Freunde einladen',
  inviteBox: 'Einladungslink – 7 Tage gültig, ersetzt den vorherigen',
  copy: 'Kopieren',
  inviteCopied: 'Einladungslink kopiert.',
  createOrJoin: 'Gruppe erstellen oder beitreten',
  newBand: 'Neue Band',
  newBandPlaceholder: 'Zum Beispiel: Die Küchen-Chöre',
  createGroup: 'Gruppe erstellen',
  inviteField: 'Einladung',
  invitePlaceholder: 'Link oder Einladungscode',
  joinGroup: 'Gruppe beitreten',
  loadingGroups: 'Deine Bands werden geladen …',
  noGroupTitle: 'Zusammen klingt’s besser.',
  noGroupText: 'Erstelle eine Band oder tritt mit einer Einladung bei.',
  badInvite: 'Bitte einen gültigen Einladungslink oder Code eingeben.',
  feedFailed: 'Live-Verbindung gestört – automatische Aktualisierung alle 15 Sekunden',
  timerFailed: 'Offline – erneuter Versuch folgt',
} as const;

export const UPLOAD_PANEL = {
  title: 'Welchen Song singt ihr?',
  formats: 'MP3, FLAC, M4A oder WAV · bis 250 MB · bis 6 Minuten',
  file: 'Audiodatei',
  songTitle: 'Songtitel',
  songTitlePlaceholder: 'Dateiname verwenden',
  artist: 'Interpret',
  artistPlaceholder: 'Hilft, den Songtext zu finden',
  language: 'Sprache',
  lyrics: 'Songtext',
  lyricsPlaceholder: 'Songtext einfügen (optional) – dann sind die Zeilen gleich beschriftet',
  lyricsTooLong: `Der Songtext darf höchstens ${count(LIMITS.lyrics.maxChars)} Zeichen lang sein.`,
  submit: 'Song hochladen',
  uploading: 'Wird hochgeladen …',
  pause: 'Pausieren',
  resumeHint: 'Nach einer Unterbrechung dieselbe Datei erneut auswählen. Fertige Abschnitte werden fortgesetzt.',
  noFile: 'Bitte eine Audiodatei auswählen.',
  badFile: 'Bitte MP3, FLAC, M4A oder WAV bis 250 MB auswählen.',
  uploaded: 'Song hochgeladen. Die Verarbeitung startet automatisch.',
  hashing: 'Datei wird geprüft …',
  /** Beside the percent: speed and time left, e.g. "3,2 MB/s · noch 0:42". */
  timeLeft: 'noch',
} as const;

export const LANGUAGES = [
  ['de', 'Deutsch'],
  ['en', 'Englisch'],
  ['fr', 'Französisch'],
  ['es', 'Spanisch'],
  ['it', 'Italienisch'],
  ['pt', 'Portugiesisch'],
  ['nl', 'Niederländisch'],
] as const;

export const SONGS = {
  setlist: 'Eure Setlist ',
  refresh: 'Bibliothek aktualisieren',
  emptyTitle: 'Der erste Song gehört euch.',
  emptyText: 'Lade eure Musik hoch. Hier erscheinen anschließend die fertigen Parts.',
  unknownArtist: 'Unbekannter Interpret',
  uploadOpen: 'Upload noch offen',
  status: {
    uploaded: 'Wartet auf Verarbeitung',
    processing: 'Song wird vorbereitet',
    ready: 'Bereit zum Singen',
    failed: 'Verarbeitung fehlgeschlagen',
  },
  processing: 'Verarbeitung ',
  discard: 'Upload verwerfen',
  sing: 'Zusammen singen',
  editChart: 'Chart bearbeiten',
  retry: 'Erneut verarbeiten',
} as const;

export const MEMBERS = {
  title: 'Mitglieder',
  you: ' (du)',
  owner: ' · hat die Band gegründet',
  noName: 'Noch ohne Anzeigenamen',
  since: 'dabei seit ',
  loading: 'Mitglieder werden geladen …',
  remove: 'Mitglied entfernen',
  leave: 'Band verlassen',
  revoke: 'Einladung widerrufen',
  inviteValid: 'Aktuelle Einladung gültig bis ',
  confirmRemove: (name: string) =>
    `${name} aus der Band entfernen? Die Person sieht danach nichts mehr von eurer Band. Ihre Takes bleiben gespeichert; in einen Mix kommen nur die, die sie schon abgegeben hat.`,
  confirmLeave:
    'Die Band verlassen? Du siehst danach nichts mehr von ihr, auch deine eigenen Takes nicht. Sie bleiben gespeichert; in einen Mix kommen nur die, die du schon abgegeben hast. Deine Plätze in offenen Lobbys werden frei, Sessions, die du leitest, übernimmt die nächste Stimme.',
  confirmLeaveLast: 'Du bist das letzte Mitglied. Wenn du gehst, wird die Band mit allen Songs, Sessions und Mixen gelöscht. Trotzdem verlassen?',
  confirmRevoke: 'Die aktuelle Einladung widerrufen? Der Link funktioniert danach sofort nicht mehr.',
  removed: 'Mitglied entfernt.',
  removedInviteOpen: 'Mitglied entfernt. Mit dem aktuellen Einladungslink könnte es wieder beitreten – widerrufe ihn bei Bedarf.',
  left: 'Du hast die Band verlassen.',
  revoked: 'Einladung widerrufen. Der alte Link funktioniert nicht mehr.',
} as const;
