import { useAuth } from "../../client/auth/AuthProvider";
import { SignInScreen } from "../signin/SignInScreen";
import { UpdateNotice } from "../update/UpdateNotice";
import { AppShell } from "./AppShell";

/**
 * Shows the loading text until the stored session has been restored, then the app shell or the
 * sign-in screen. The update notice sits beside whichever is shown so it can appear over any.
 */
export function RootView() {
  const { isLoaded, isSignedIn } = useAuth();
  let content;
  if (!isLoaded) {
    content = (
      <div className="screen-centered">
        <p className="muted-note">読み込み中…</p>
      </div>
    );
  } else if (isSignedIn) {
    content = <AppShell />;
  } else {
    content = <SignInScreen />;
  }
  return (
    <>
      {content}
      <UpdateNotice />
    </>
  );
}
