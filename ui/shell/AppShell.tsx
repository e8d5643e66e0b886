import "./app.css";

// The signed-in frame of the app: the header bar above a main region that fills the rest.
export function AppShell() {
  return (
    <div className="app-shell">
      <header className="app-header">
        <span className="app-wordmark">Selka Rezi</span>
        <div className="app-header-actions" />
      </header>
      <main className="app-main" />
    </div>
  );
}
