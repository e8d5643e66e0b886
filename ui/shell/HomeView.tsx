import { ChatView } from "../chat/ChatView";
import "./shell.css";

/** The avatar beside the conversation on wide windows, behind it on narrow ones. */
export function HomeView() {
  return (
    <div className="home-view">
      {/* The avatar view mounts here; until then the area stays empty. */}
      <div className="home-avatar" data-testid="avatar-area" />
      <div className="home-chat">
        <ChatView />
      </div>
    </div>
  );
}
