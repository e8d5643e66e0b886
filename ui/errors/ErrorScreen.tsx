import { Component, type ErrorInfo, type ReactNode } from "react";
import "../common/buttons.css";
import "./errorScreen.css";

interface ErrorScreenState {
  error: { value: unknown } | null;
}

function messageOf(error: unknown): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" && message !== "" ? message : String(error);
}

function stackOf(error: unknown): string | null {
  const stack = (error as { stack?: unknown } | null)?.stack;
  return typeof stack === "string" && stack !== "" ? stack : null;
}

/**
 * Stands in for a view that failed to render, so the fault stays in its region and the header
 * keeps working. The shell gives each screen a key (the tab, or "wipe"); a new key starts clear.
 */
export class ErrorScreen extends Component<{ children: ReactNode }, ErrorScreenState> {
  state: ErrorScreenState = { error: null };

  // Wrapped, because a view may throw anything, including null or undefined.
  static getDerivedStateFromError(value: unknown): ErrorScreenState {
    return { error: { value } };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[ui] render failed", error, info.componentStack);
  }

  render() {
    if (!this.state.error) return this.props.children;
    const { value } = this.state.error;
    const stack = stackOf(value);
    return (
      <div className="error-screen">
        <div className="error-screen-column">
          <h2 className="error-screen-heading">画面の描画でエラーが起きました</h2>
          <p className="error-screen-message">{messageOf(value)}</p>
          {stack !== null && <pre className="error-screen-stack">{stack}</pre>}
          <button type="button" className="btn-secondary" onClick={() => this.setState({ error: null })}>
            再試行
          </button>
        </div>
      </div>
    );
  }
}
