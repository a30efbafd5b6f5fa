import type { FormEvent } from 'react';
import { ShieldCheck } from 'lucide-react';
import { fieldCheckText, isEmailAddress } from './errors';
import { BAND_LINK, ERRORS, SIGN_IN } from './texts';

export type AuthMode = 'signin' | 'signup';

interface Props {
  connecting: boolean;
  connected: boolean;
  connectionError: string;
  mode: AuthMode;
  busy: boolean;
  onModeChange: (mode: AuthMode) => void;
  onSubmit: (mode: AuthMode, email: string, password: string, form: HTMLFormElement) => void;
  onReconnect: () => void;
  onOpenSetup: () => void;
  /** The waiting invitation or session of the current service, told in a line; or empty. */
  invitation: string;
  /** A pasted invite or session link. */
  onOpenLink: (link: string) => void;
}

/** The browser's own field checks, worded in German. */
function explainCheck(event: FormEvent<HTMLInputElement>) {
  const input = event.currentTarget;
  if (!input.validity.customError) input.setCustomValidity(fieldCheckText(input));
}

function clearCheck(event: FormEvent<HTMLInputElement>) {
  event.currentTarget.setCustomValidity('');
}

export function SignInPanel(props: Props) {
  const { connecting, connected, connectionError, mode, busy } = props;
  const signup = mode === 'signup';

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = event.currentTarget;
    const data = new FormData(form);
    // The browser lets addresses without a dot in the host pass ("mia@exam"); the service does not.
    const email = form.elements.namedItem('email');
    if (email instanceof HTMLInputElement && !isEmailAddress(email.value)) {
      email.setCustomValidity(ERRORS.emailInvalid);
      email.reportValidity();
      return;
    }
    props.onSubmit(mode, String(data.get('email') ?? ''), String(data.get('password') ?? ''), form);
  };

  const openLink = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    props.onOpenLink(String(new FormData(event.currentTarget).get('link') ?? ''));
  };

  let body;
  if (connecting) {
    body = (
      <div className="connect-state">
        <p>{SIGN_IN.connecting}</p>
        <button type="button" className="primary" disabled>
          {SIGN_IN.connectingButton}
        </button>
      </div>
    );
  } else if (!connected) {
    body = (
      <div className="connect-state">
        <p>{connectionError || SIGN_IN.notConnected}</p>
        <div className="button-row">
          <button type="button" className="primary" onClick={props.onReconnect}>
            {SIGN_IN.reconnect}
          </button>
          <button type="button" className="secondary" onClick={props.onOpenSetup}>
            {SIGN_IN.openSetup}
          </button>
        </div>
      </div>
    );
  } else {
    body = (
      <form className="auth-form" onSubmit={submit}>
        <label>
          {SIGN_IN.email}
          <input name="email" type="email" required maxLength={254} autoComplete="email" onInput={clearCheck} onInvalid={explainCheck} />
        </label>
        <label>
          {SIGN_IN.password}
          <input
            name="password"
            type="password"
            required
            maxLength={128}
            minLength={signup ? 12 : 1}
            autoComplete={signup ? 'new-password' : 'current-password'}
            aria-describedby={signup ? 'password-hint' : undefined}
            onInput={clearCheck}
            onInvalid={explainCheck}
          />
        </label>
        {signup && (
          <p id="password-hint" className="hint">
            {SIGN_IN.passwordHint}
          </p>
        )}
        <button type="submit" className="primary" disabled={busy}>
          {busy ? SIGN_IN.wait : signup ? SIGN_IN.signUp : SIGN_IN.signIn}
        </button>
        <button
          type="button"
          className="text-button"
          disabled={busy}
          onClick={() => props.onModeChange(signup ? 'signin' : 'signup')}
        >
          {signup ? SIGN_IN.toSignIn : SIGN_IN.toSignUp}
        </button>
      </form>
    );
  }

  return (
    <section className="signin-panel" aria-labelledby="signin-title">
      <h2 id="signin-title">{signup ? SIGN_IN.signUpTitle : SIGN_IN.signInTitle}</h2>
      {connected && !connecting && props.invitation && (
        <p className="invitation" role="status">
          {props.invitation}
        </p>
      )}
      {body}
      {!connecting && (
        // Someone new gets a link to their band's service before they have an account there.
        <form className="link-form" onSubmit={openLink}>
          <p className="hint">{BAND_LINK.lead}</p>
          <label>
            {BAND_LINK.field}
            <input name="link" type="text" required autoComplete="off" spellCheck={false} placeholder={BAND_LINK.placeholder} />
          </label>
          <button type="submit" className="secondary" disabled={busy}>
            {BAND_LINK.open}
          </button>
        </form>
      )}
      <p className="privacy">
        <ShieldCheck aria-hidden="true" /> {SIGN_IN.privacy}
      </p>
    </section>
  );
}
