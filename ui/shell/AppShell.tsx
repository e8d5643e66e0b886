import { useAuth } from "../../client/auth/AuthProvider";
import { CompactInput } from "../chat/TextInputs";
import { ErrorScreen } from "../errors/ErrorScreen";
import { SettingsPage } from "../settings/SettingsPage";
import { WelcomeDialog } from "../welcome/WelcomeDialog";
import { HeaderBar } from "./HeaderBar";
import { HomeView } from "./HomeView";
import { useNavigationStore } from "./navigationStore";
import { useShellDuties } from "./useShellDuties";
import { useWipeStore } from "./wipeStore";
import "./shell.css";
import "./wipe.css";

function WipeLayout() {
  return (
    <div className="wipe-layout">
      {/* The avatar view and its speech bubble mount here; until then the area stays empty. */}
      <div className="wipe-avatar" data-testid="avatar-area" />
      <div className="wipe-input">
        <CompactInput />
      </div>
    </div>
  );
}

/** The signed-in frame: header and main region, or the compact wipe layout in its place. */
export function AppShell() {
  const { getToken } = useAuth();
  const isWipe = useWipeStore((s) => s.isWipe);
  const current = useNavigationStore((s) => s.current);
  useShellDuties(getToken, isWipe);

  if (isWipe) {
    return (
      <ErrorScreen key="wipe">
        <WipeLayout />
      </ErrorScreen>
    );
  }

  return (
    <div className="app-shell">
      <HeaderBar />
      <main className="app-main">
        {/* Keyed by tab: choosing another tab discards an error screen and renders afresh. */}
        <ErrorScreen key={current}>{current === "home" ? <HomeView /> : <SettingsPage />}</ErrorScreen>
      </main>
      <WelcomeDialog />
    </div>
  );
}
