import { useAuth } from "../../client/auth/AuthProvider";
import { UpdateNotice } from "../update/UpdateNotice";
import { AppShell } from "./AppShell";

/** Chooses between the loading text and the signed-in shell; the update notice floats above all. */
export function RootView() {
  const { isLoaded, isSignedIn } = useAuth();
  let content;
  if (!isLoaded || !isSignedIn) {
    content = (
      <div className="screen-centered">
        <p className="muted-note">読み込み中…</p>
      </div>
    );
  } else {
    content = <AppShell />;
  }
  return (
    <>
      {content}
      <UpdateNotice />
    </>
  );
}
