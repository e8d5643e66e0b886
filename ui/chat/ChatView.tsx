import { useEffect, useRef } from "react";
import { useConversationStore, type ConversationMessage } from "../../conversation/conversationStore";
import { useChatActions, useValueBeforeSend } from "./chatActions";
import { FullInput } from "./TextInputs";
import "../common/buttons.css";
import "./chat.css";

function MessageBubble({ message }: { message: ConversationMessage }) {
  return <div className={`bubble bubble-${message.role}`}>{message.text}</div>;
}

function ThinkingIndicator() {
  return (
    <div className="bubble bubble-assistant thinking" role="status" aria-label="AIが応答を考えています">
      <span className="thinking-dot" />
      <span className="thinking-dot" />
      <span className="thinking-dot" />
    </div>
  );
}

/** The conversation with its input; the list follows new messages and the sending flag. */
export function ChatView() {
  const messages = useValueBeforeSend(useConversationStore((s) => s.messages));
  const { send, retry, status, isSending, voiceStatus, voiceLevel, toggleVoice } = useChatActions();
  const end = useRef<HTMLDivElement>(null);
  // The last id changes on every append, also when the oldest message drops out at the same time.
  const lastId = messages.at(-1)?.id;

  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [lastId, isSending]);

  const empty = messages.length === 0 && !isSending;
  return (
    <div className="chat-view">
      <div className="message-area">
        {empty ? (
          <div className="empty-state">
            <span className="breathing-dot" aria-hidden="true">
              ·
            </span>
          </div>
        ) : (
          <div className="message-list">
            {messages.map((message) => (
              <MessageBubble key={message.id} message={message} />
            ))}
            {isSending && <ThinkingIndicator />}
            <div ref={end} className="message-end" />
          </div>
        )}
      </div>
      <div className="chat-bottom">
        {status === "error" && (
          <div className="send-failed" role="alert">
            <span>送れなかったみたい</span>
            <button type="button" className="btn-outline btn-small" onClick={retry}>
              もう一度送る
            </button>
          </div>
        )}
        <FullInput
          onSubmit={send}
          disabled={isSending}
          voiceStatus={voiceStatus}
          voiceLevel={voiceLevel}
          onToggleVoice={toggleVoice}
        />
      </div>
    </div>
  );
}
