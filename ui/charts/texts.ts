// Every text the chart editor shows, in one place.
import { count, secondsValue } from '../shared/format';
import { CHART_CHECK } from '../shared/chart/texts';
import { LIMITS } from '../shared/limits';

export const EDITOR = {
  // Loading
  chartNotReady: 'Das Chart ist noch nicht bereit.',
  chartTooLarge: CHART_CHECK.tooLarge,
  chartLoading: 'Chart wird geladen …',
  chartLoadFailed: 'Chart konnte nicht geladen werden.',
  waveformNotReady: 'Die Wellenform ist noch nicht bereit.',
  waveformMissing: 'Wellenform noch nicht verfügbar. Text und Zeiten können bereits bearbeitet werden.',
  waveformTooLarge: 'Wellenform zu groß.',
  waveformInvalid: 'Ungültige Wellenform.',
  waveformLoading: 'Wellenform wird geladen …',
  waveformLabel: 'Wellenform mit verschiebbaren Zeilengrenzen',

  // Operations
  lineTooShort: 'Die Zeile ist zu kurz für diesen Text.',
  startBeforeEnd: 'Start muss vor Ende liegen.',
  splitNeedsTwoWords: 'Zum Teilen braucht die Zeile mindestens zwei Wörter.',
  noNextLine: 'Es gibt keine folgende Zeile.',
  overlappingMerge: 'Überlappende Zeilen bitte zuerst zeitlich trennen.',
  partCount: 'Wähle 2 bis 8 Parts.',
  songTooShort: 'Song zu kurz.',
  lineMissing: 'Zeile fehlt.',
  newLineText: 'Neue Zeile',

  // Notices and questions
  draftRestored: 'Ungespeicherter Entwurf wiederhergestellt.',
  unsaved: 'Ungespeicherte Änderungen',
  undone: 'Änderung rückgängig gemacht.',
  saved: 'Chart gespeichert. Neue Sessions verwenden diese Version.',
  discardAndReload: 'Ungespeicherte Änderungen verwerfen und neu laden?',

  // Screen
  editorLabel: 'Chart-Editor',
  back: 'Zur Setlist',
  version: 'Version ',
  undo: 'Rückgängig',
  reload: 'Neu laden',
  save: 'Chart speichern',
  saving: 'Speichert …',
  hint: 'Ziehe die Grenzen der ausgewählten Zeile oder ändere die Zeiten rechts.',
  distributeHint: 'Reihum; wiederholte Textzeilen singen alle.',
  distribute: 'Automatisch verteilen',
  parts: 'Parts',
  voices: ' Stimmen',
  lines: 'Songzeilen',
  emptyLine: 'Leere Zeile',
  lineDetailsTitle: 'Zeile ',
  lineDetailsTitleEnd: ' bearbeiten',
  lineDetailsHint:
    'Bei Textkorrekturen werden die Wörter gleichmäßig auf die Zeile verteilt. Einzelne Wortzeiten kannst du unten nachbessern.',
  wordTimes: 'Wortzeiten verfeinern (',
  songData: 'Songdaten',
  noSelection: 'Wähle eine Zeile oder füge die erste hinzu.',
  lineText: 'Text',
  start: 'Start (ms)',
  end: 'Ende (ms)',
  singers: 'Wer singt?',
  split: 'Zeile teilen',
  merge: 'Mit nächster verbinden',
  remove: 'Zeile entfernen',
  add: 'Zeile hinzufügen',
  title: 'Titel',
  artist: 'Interpret',
  key: 'Tonart',
  bpm: 'Tempo (BPM)',
  wordStart: 'Start von ',
  wordEnd: 'Ende von ',

  // Hearing a line (desktop only)
  listen: 'Zeile anhören',
  listenStop: 'Wiedergabe stoppen',
  listenPreparing: 'Audio wird vorbereitet …',
  listenNoStems: 'Die Stems dieses Songs sind noch nicht bereit.',

  // Karaoke text files
  importFile: 'Karaoke-Text importieren',
  exportFile: 'Karaoke-Text exportieren',
  imported: 'Karaoke-Text importiert.',
  fileUnreadable: (line: number, what: string) => `Die Datei lässt sich nicht lesen: Zeile ${line}: ${what}`,
  fileNoBpm: 'Die Datei lässt sich nicht lesen: #BPM fehlt oder ist ungültig.',
  fileNoNotes: 'Die Datei enthält keine Noten.',
  badHeader: 'ungültiger Wert für ',
  badNote: 'ungültige Note.',
  badBreak: 'ungültiger Zeilenumbruch.',
  badPart: 'ungültiger Part.',
  unknownEntry: 'unbekannter Eintrag.',
  tooManySyllables: `mehr als ${LIMITS.chart.maxWordsPerLine} Silben in einer Songzeile.`,
  lineTooLong: `Songzeile länger als ${LIMITS.chart.maxLineChars} Zeichen.`,
  syllableTooLong: `Silbe länger als ${LIMITS.chart.maxWordChars} Zeichen.`,
  tooManyLines: `Die Datei lässt sich nicht lesen: mehr als ${count(LIMITS.chart.maxLines)} Songzeilen.`,
  tooManySyllablesInAll: `Die Datei lässt sich nicht lesen: mehr als ${count(LIMITS.chart.maxWords)} Silben.`,
  fileLongerThanSong: (row: number, endMs: number, durationMs: number) =>
    `Die Datei ist länger als der Song: Zeile ${row} endet bei ${seconds(endMs)} s, der Song schon bei ${seconds(durationMs)} s.`,
  unknownEncoding: (row: number, value: string) =>
    `Zeile ${row}: unbekannte Zeichenkodierung „${value}“; die Datei wurde als UTF-8 oder Windows-1252 gelesen.`,
  mixedEncoding: (rows: number[]) =>
    `${rowList(rows)} ${rows.length === 1 ? 'ist' : 'sind'} kein gültiges UTF-8 und wurde${rows.length === 1 ? '' : 'n'} als Windows-1252 gelesen; bitte Umlaute dort prüfen.`,
  gluedWords: (places: string[], more: number) =>
    `Wörter ohne Leerzeichen dazwischen? ${places.join(', ')}${more > 0 ? ` und ${more} weitere` : ''}. Bitte den Text dort prüfen.`,
  gluedPlace: (line: number, row: number, word: string) => `Songzeile ${line} (Dateizeile ${row}): „${word}“`,
  noBlanks: (row: number) =>
    `Die Datei trennt Wörter nicht durch Leerzeichen (ab Zeile ${row}); jede Zeile wurde ein einziges Wort. Bitte die Texte prüfen.`,
  voiceName: (n: number) => `Stimme ${n}`,
} as const;

/** Seconds with as many decimals as the milliseconds need and a decimal comma. */
function seconds(ms: number): string {
  return secondsValue(ms, 0, 3);
}

function rowList(rows: number[]): string {
  const shown = rows.slice(0, 5).join(', ');
  return (rows.length === 1 ? 'Zeile ' : 'Zeilen ') + shown + (rows.length > 5 ? ` und ${rows.length - 5} weitere` : '');
}
