import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorScreen } from "./ErrorScreen";

let failure: unknown = null;
function Fragile() {
  if (failure !== null) throw failure;
  return <p>view content</p>;
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  failure = null;
});

describe("error screen", () => {
  it("shows the message and the stack, logs, and renders the view again on 再試行", () => {
    failure = new Error("settings broke");
    render(
      <ErrorScreen>
        <Fragile />
      </ErrorScreen>,
    );
    expect(screen.getByRole("heading", { name: "画面の描画でエラーが起きました" })).toBeTruthy();
    expect(screen.getByText("settings broke")).toBeTruthy();
    expect(document.querySelector("pre")?.textContent).toContain("settings broke");
    expect(console.error).toHaveBeenCalledWith("[ui] render failed", failure, expect.any(String));

    failure = null;
    fireEvent.click(screen.getByRole("button", { name: "再試行" }));
    expect(screen.getByText("view content")).toBeTruthy();
  });

  it("comes back at once when the cause persists", () => {
    failure = new Error("still broken");
    render(
      <ErrorScreen>
        <Fragile />
      </ErrorScreen>,
    );
    fireEvent.click(screen.getByRole("button", { name: "再試行" }));
    expect(screen.getByText("still broken")).toBeTruthy();
  });

  it.each([
    ["an error with an empty message", Object.assign(new TypeError(""), { stack: "" }), "TypeError"],
    ["a thrown string", "plain failure", "plain failure"],
    ["a thrown number", 42, "42"],
  ])("shows the text form of %s", (_name, thrown, text) => {
    failure = thrown;
    render(
      <ErrorScreen>
        <Fragile />
      </ErrorScreen>,
    );
    expect(screen.getByText(text)).toBeTruthy();
    expect(document.querySelector("pre")).toBeNull();
  });

  it("starts clear under a new key", () => {
    failure = new Error("home broke");
    const { rerender } = render(
      <ErrorScreen key="home">
        <Fragile />
      </ErrorScreen>,
    );
    failure = null;
    rerender(
      <ErrorScreen key="settings">
        <Fragile />
      </ErrorScreen>,
    );
    expect(screen.getByText("view content")).toBeTruthy();
  });
});
