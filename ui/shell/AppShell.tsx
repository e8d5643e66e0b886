import { useAuth } from "../../client/auth/AuthProvider";
import { ErrorScreen } from "../errors/ErrorScreen";
import { SettingsPage } from "../settings/SettingsPage";
import { WelcomeDialog } from "../welcome/WelcomeDialog";
import { HeaderBar } from "./HeaderBar";
import { HomeView } from "./HomeView";
import { useNavigationStore } from "../common/navigationStore";
import { useShellDuties } from "./useShellDuties";
import { WipeLayout } from "../wipe/WipeLayout";
import { useWipeStore } from "../wipe/wipeStore";
import "./shell.css";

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
