import { AvatarView } from "../avatar/AvatarView";
import { ChatView } from "../chat/ChatView";
import "./shell.css";

/** The avatar beside the conversation on wide windows, behind it on narrow ones. */
export function HomeView() {
  return (
    <div className="home-view">
      <div className="home-avatar" data-testid="avatar-area">
        <AvatarView />
      </div>
      <div className="home-chat">
        <ChatView />
      </div>
    </div>
  );
}
