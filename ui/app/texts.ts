// Every text the shell, the sign-in and the set-up show, in one place.

export const SHELL = {
  bridgeFailed: 'Desktop-Verbindung konnte nicht geöffnet werden.',
  audioBusy: 'Bitte zuerst die Aufnahme oder den Upload beenden.',
  discardAndSignOut: 'Ungespeicherte Chart-Änderungen verwerfen und abmelden?',
  accountPending: 'Konto angelegt. Bestätige gegebenenfalls die E-Mail oder wende dich an den Gruppenhost.',
  serverConnected: 'Server verbunden. Du kannst dich jetzt anmelden.',
  subtitle: 'Dein Solo. Euer Refrain. Ein ziemlich guter Abend.',
  navigation: 'Hauptnavigation',
  library: 'Songbibliothek',
  sessions: 'Sessions',
  mixes: 'Eure Mixe',
  setup: 'Einrichtung',
  loadingLibrary: 'Songbibliothek wird geladen …',
  loadingMixes: 'Mixe werden geladen …',
  loadingSessions: 'Sessions werden geladen …',
  loadingEditor: 'Editor wird geladen …',
  help: 'So funktioniert Lyrafold',
  desktop: 'Desktop-App',
  browserPreview: 'Browser-Vorschau',
  signOut: 'Abmelden',
  openSetup: 'Einrichtung öffnen',
  offline:
    'Du bist offline. Bereits gespeicherte Takes bleiben auf diesem Rechner. Uploads und gemeinsame Änderungen brauchen eine Verbindung.',
  bandTitle: 'Deine Band. Euer Sound.',
  seatFree: 'Dein Platz ist noch frei.',
  noteTitle: 'Jeder auf seine Weise.',
  note: 'Ihr verteilt die Zeilen. Jeder singt seine Parts in Ruhe. Gemeinsam hört ihr euren fertigen Song.',
  platforms: 'Für macOS & Windows',
  audioBusyLine: 'Audio oder Upload läuft. Zum Wechseln bitte zuerst beenden.',
  footer: 'Made for the memories.',
} as const;

/** Heading and subtitle per page (see `heading` in Shell.tsx). */
export const HEADINGS = {
  setup: ['Die Bühne vorbereiten.', 'Verbinde deine App mit eurem privaten Server.'],
  signedOut: ['Eure Stimmen. Ein Song.', SHELL.subtitle],
  mixes: ['Das seid ihr.', SHELL.subtitle],
  sessions: ['Die Bühne gehört euch.', SHELL.subtitle],
  editor: ['Euer Song. Eure Parts.', 'Macht aus dem Song euren gemeinsamen Auftritt.'],
  library: ['Was singt ihr heute?', SHELL.subtitle],
} as const satisfies Record<string, readonly [string, string]>;

export const CONNECTION = {
  httpsOnly: 'Supabase benötigt eine HTTPS-Adresse (lokal auch HTTP).',
  publicKeyOnly:
    'Nur einen öffentlichen Publishable- oder Anon-Key verwenden. Service-Keys gehören ausschließlich auf den Server.',
  configUnreachable: 'Lyrafold ist gerade nicht erreichbar. Bitte die Verbindung prüfen und erneut versuchen.',
  configInvalid: 'Die Serverantwort ist ungültig.',
  serverMissing: 'Bitte Serveradresse und öffentlichen Schlüssel eingeben.',
  healthFailed: 'Server nicht erreichbar. Adresse und Schlüssel prüfen.',
  startUnreachable: 'Lyrafold ist gerade nicht erreichbar. Prüfe deine Verbindung oder richte einen eigenen Server ein.',
} as const;

/** The texts of `errorMessage`. */
export const ERRORS = {
  invalidCredentials: 'E-Mail oder Passwort stimmen nicht. Bitte prüfe beide Angaben.',
  userExists: 'Für diese E-Mail gibt es schon ein Konto. Bitte melde dich an.',
  rateLimited: 'Zu viele Versuche. Bitte warte kurz und versuche es erneut.',
  offline: 'Die Verbindung zum Server fehlt. Prüfe dein Internet und versuche es erneut.',
  general: 'Das hat nicht geklappt. Bitte erneut versuchen.',
  emailInvalid: 'Diese E-Mail-Adresse ist ungültig. Bitte prüfe die Schreibweise, etwa name@beispiel.de.',
  emailNotAllowed: 'Für diese E-Mail-Adresse ist auf diesem Server kein neues Konto freigegeben. Bitte wende dich an den Gruppenhost.',
  emailNotConfirmed: 'Deine E-Mail-Adresse ist noch nicht bestätigt. Bestätige sie oder wende dich an den Gruppenhost.',
  emailMissing: 'Bitte gib deine E-Mail-Adresse ein.',
  passwordMissing: 'Bitte gib ein Passwort ein.',
  passwordTooShort: (min: number) => `Das Passwort ist zu kurz. Es braucht mindestens ${min} Zeichen.`,
  passwordTooLong: 'Das Passwort ist zu lang. Bitte wähle ein kürzeres.',
  passwordWeak: 'Das Passwort ist zu leicht zu erraten. Mische Groß- und Kleinbuchstaben, Ziffern und Sonderzeichen.',
  passwordLeaked: 'Dieses Passwort ist aus Datenlecks bekannt. Bitte wähle ein anderes.',
  samePassword: 'Das neue Passwort muss sich vom bisherigen unterscheiden.',
  signupDisabled: 'Neue Konten sind auf diesem Server gerade nicht möglich. Bitte wende dich an den Gruppenhost.',
  inviteInvalid: 'Diese Einladung ist ungültig oder abgelaufen. Bitte den Gruppenhost um einen neuen Link.',
  sessionExpired: 'Deine Anmeldung ist abgelaufen. Bitte melde dich erneut an.',
  accountMissing: 'Dieses Konto gibt es auf dem Server nicht mehr. Bitte melde dich erneut an.',
  accountBlocked: 'Dieses Konto ist gesperrt. Bitte wende dich an den Gruppenhost.',
  notAllowed: 'Dafür fehlen dir die Rechte.',
  signInMethodOff: 'Die Anmeldung mit E-Mail und Passwort ist auf diesem Server ausgeschaltet.',
  unsupported: 'Diese Funktion bietet Lyrafold nicht an.',
  checkFailed: 'Die Sicherheitsprüfung ist fehlgeschlagen. Bitte erneut versuchen.',
  invalidInput: 'Der Server hat die Angaben nicht angenommen. Bitte prüfe sie und versuche es erneut.',
  timeout: 'Der Server hat nicht rechtzeitig geantwortet. Bitte versuche es gleich noch einmal.',
  aborted: 'Die Anfrage wurde abgebrochen. Bitte erneut versuchen.',
  serverFailure: 'Auf dem Server ist ein Fehler aufgetreten. Bitte versuche es später erneut.',
  tooLarge: 'Die Datei ist zu groß für diesen Server.',
  fileMissing: 'Die Datei wurde auf dem Server nicht gefunden.',
  rowMissing: 'Das gibt es auf dem Server nicht mehr. Bitte lade die Seite neu.',
  fileExists: 'Diese Datei gibt es auf dem Server schon.',
  fileBusy: 'Die Datei wird gerade bearbeitet. Bitte versuche es gleich noch einmal.',
  noAccess: 'Dafür fehlt dir der Zugriff. Bitte prüfe, ob du noch zur Gruppe gehörst.',
  badFileName: 'Der Dateiname wird vom Server nicht angenommen.',
} as const;

export const STORE = {
  discardChart: 'Ungespeicherte Chart-Änderungen verwerfen?',
} as const;

export const SIGN_IN = {
  connecting: 'Lyrafold wird verbunden …',
  connectingButton: 'Verbinde …',
  notConnected: 'Verbinde Lyrafold und gründe eure Band.',
  reconnect: 'Erneut verbinden',
  openSetup: 'Server einrichten',
  email: 'E-Mail',
  password: 'Passwort',
  passwordHint: 'Mindestens 12 Zeichen. Nutze ein eigenes Passwort für Lyrafold.',
  wait: 'Einen Moment …',
  signUp: 'Konto erstellen',
  signIn: 'Anmelden',
  toSignIn: 'Schon dabei? Anmelden',
  toSignUp: 'Neu hier? Konto erstellen',
  signUpTitle: 'Dein Platz in der Band.',
  signInTitle: 'Schön, dass du mitsingst.',
  privacy: 'Songs und Stimmen bleiben in eurer Gruppe.',
} as const;

export const SETUP = {
  title: 'Euer privater Server',
  configured: 'Server eingerichtet',
  notConfigured: 'Noch nicht eingerichtet',
  connecting: 'Verbinde …',
  connectDefault: 'Mit Lyrafold verbinden',
  address: 'Serveradresse',
  key: 'Öffentlicher App-Schlüssel',
  keyPlaceholder: 'Vom Betreiber bereitgestellt',
  checking: 'Prüfe Verbindung …',
  connect: 'Verbinden',
  note: 'Nur die öffentliche Verbindung wird gespeichert. Zugangsdaten bleiben während dieser Sitzung im Arbeitsspeicher.',
} as const;

export const CLOSE_GUARD = {
  unavailable: 'Der Schutz beim Schließen ist nicht verfügbar. Bitte vor dem Schließen speichern.',
  closeFailed: 'Fenster konnte nicht geschlossen werden. Dein Entwurf ist weiterhin vorhanden.',
  title: 'Ungespeicherte Änderungen',
  text: 'Eine Wiedergabe, eine Aufnahme, ein Upload oder Chart-Änderungen sind noch offen. Beim Schließen wird der laufende Vorgang abgebrochen. Bereits gespeicherte Takes bleiben lokal erhalten.',
  back: 'Zurück zur App',
  closeNow: 'Vorgang beenden und schließen',
} as const;

export const RECOVERY = {
  title: 'Die Ansicht konnte nicht geöffnet werden.',
  text: 'Bitte lade Lyrafold neu. Bereits gespeicherte lokale Takes bleiben erhalten; ungespeicherte Texte und eine laufende Aufnahme werden verworfen.',
  reload: 'App neu laden',
} as const;

export const WELCOME = {
  title: ['Nicht perfekt.', 'Gemeinsam.'],
  lead: '2–8 Stimmen. Ein gemeinsamer Song.',
  steps: [
    ['Band bilden.', ' Song und Zeilen verteilen.'],
    ['In Ruhe singen.', ' Jeder nimmt seine Parts auf.'],
    ['Gemeinsam hören.', ' Euer Mix, eure Premiere.'],
  ],
} as const;

export const HELP = {
  title: 'Euer erster gemeinsamer Song',
  close: 'Anleitung schließen',
  steps: [
    [
      'Findet eure Band.',
      'Konto erstellen, Band anlegen und den Einladungslink teilen. Eingeladene Freunde fügen ihn in ihrer Songbibliothek ein.',
    ],
    [
      'Bringt einen Song mit.',
      'Eine Audiodatei bis sechs Minuten hochladen. Der Server trennt Stimmen und Instrumental. Text und Zeiten lassen sich anschließend im Editor korrigieren.',
    ],
    [
      'Verteilt die Bühne.',
      'Eine Session für 2–8 Stimmen eröffnen. Jeder wählt einen Namen und bestätigt seinen Part. Der Host startet die Aufnahmephase.',
    ],
    [
      'Singt in eurem Tempo.',
      'Kopfhörer aufsetzen, Mikrofon und Ausgabe wählen, Pegel testen und den Klick-Offset kalibrieren. Gute Takes ausdrücklich hochladen und auswählen. Ihr müsst nicht gleichzeitig aufnehmen.',
    ],
    [
      'Hört euch gemeinsam.',
      'Nach der Abgabe startet der Host den Mix. Alle bereiten ihren Player vor, dann beginnt die gemeinsame Premiere. WAV und MP3 könnt ihr in „Eure Mixe“ herunterladen.',
    ],
  ],
  troubleTitle: 'Kein Mikrofon oder kein Ton?',
  trouble:
    'Unter macOS in Systemeinstellungen → Datenschutz & Sicherheit → Mikrofon Lyrafold erlauben. Unter Windows in den Datenschutzeinstellungen den Mikrofonzugriff für Desktop-Apps erlauben. Danach Geräte neu laden und die richtigen Kopfhörer auswählen. Bluetooth kann zusätzliche Latenz verursachen; nach einem Gerätewechsel erneut kalibrieren.',
  note: 'Songs und Takes sind privat für eure Band. Nur lokal gespeicherte Takes bleiben auch ohne Verbindung verfügbar. Es gibt keine Live-Übertragung eurer Mikrofone.',
  start: 'Los geht’s',
} as const;

/** Invite and session links that lead to a band's own service. */
export const BAND_LINK = {
  field: 'Einladungslink',
  placeholder: 'https://…/#invite=…',
  lead: 'Einladung bekommen? Füge den Link hier ein.',
  open: 'Link öffnen',
  badLink: 'Bitte einen vollständigen Einladungs- oder Session-Link einfügen.',
  insecure: 'Dieser Link taugt nicht als Serveradresse. Erlaubt sind nur HTTPS-Adressen ohne Pfad (auf diesem Rechner auch HTTP).',
  unreachable: (base: string) => `Der Server ${base} ist nicht erreichbar. Bitte den Link prüfen und später erneut versuchen.`,
  notService: (base: string) => `Unter ${base} läuft kein Lyrafold-Dienst. Bitte den Link prüfen.`,
  confirmTitle: 'Mit dem Dienst der Band verbinden?',
  confirmInvite:
    'Die Einladung gehört zu einem anderen Server. Lyrafold verbindet sich mit ihm und meldet dich hier ab. Danach erstellst du dort ein Konto oder meldest dich an und trittst der Band bei.',
  confirmSession:
    'Die Session gehört zu einem anderen Server. Lyrafold verbindet sich mit ihm und meldet dich hier ab. Danach meldest du dich dort an und öffnest die Session.',
  address: 'Adresse',
  confirm: 'Verbinden',
  cancel: 'Abbrechen',
  connected: 'Mit dem Server der Band verbunden. Erstelle jetzt dein Konto oder melde dich an.',
  invitation: (host: string) => `Einladung in eine Band auf ${host}. Nach der Anmeldung bist du dabei.`,
  sessionWaiting: (host: string) => `Session auf ${host}. Nach der Anmeldung öffnet sie sich.`,
  joining: 'Du trittst der Band bei …',
  joined: 'Willkommen in der Band!',
} as const;
