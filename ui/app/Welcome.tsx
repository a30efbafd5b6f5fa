import { Mic } from 'lucide-react';
import { WELCOME } from './texts';

export function WelcomeStage() {
  return (
    <section className="welcome" aria-labelledby="welcome-title">
      <div className="disc" aria-hidden="true">
        <Mic />
      </div>
      <h2 id="welcome-title">
        {WELCOME.title[0]}
        <br />
        {WELCOME.title[1]}
      </h2>
      <p className="lead">{WELCOME.lead}</p>
      <ul className="first-steps">
        {WELCOME.steps.map(([lead, rest]) => (
          <li key={lead}>
            <strong>{lead}</strong>
            {rest}
          </li>
        ))}
      </ul>
    </section>
  );
}
