import { Mic } from 'lucide-react';

export function WelcomeStage() {
  return (
    <section className="welcome" aria-labelledby="welcome-title">
      <div className="disc" aria-hidden="true">
        <Mic />
      </div>
      <h2 id="welcome-title">
        Nicht perfekt.
        <br />
        Gemeinsam.
      </h2>
      <p className="lead">2–8 Stimmen. Ein gemeinsamer Song.</p>
      <ul className="first-steps">
        <li>
          <strong>Band bilden.</strong> Song und Zeilen verteilen.
        </li>
        <li>
          <strong>In Ruhe singen.</strong> Jeder nimmt seine Parts auf.
        </li>
        <li>
          <strong>Gemeinsam hören.</strong> Euer Mix, eure Premiere.
        </li>
      </ul>
    </section>
  );
}
