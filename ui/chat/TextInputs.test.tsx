import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FullInput, FULL_PLACEHOLDER } from "./TextInputs";
import { VOICE_LABELS, VoiceToggle } from "./VoiceToggle";
import type { VoiceStatus } from "./chatActions";

function renderFull(props: Partial<Parameters<typeof FullInput>[0]> = {}) {
  const onSubmit = vi.fn();
  const onToggleVoice = vi.fn();
  render(
    <FullInput
      onSubmit={onSubmit}
      disabled={false}
      voiceStatus="off"
      voiceLevel={0}
      onToggleVoice={onToggleVoice}
      {...props}
    />,
  );
  const field = screen.getByRole("textbox") as HTMLTextAreaElement;
  const type = (value: string) => fireEvent.change(field, { target: { value } });
  const enter = (init: KeyboardEventInit = {}) => fireEvent.keyDown(field, { key: "Enter", ...init });
  return { onSubmit, onToggleVoice, field, type, enter };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("Enter-to-send", () => {
  it("does not send on the Enter that confirms a conversion; the next Enter sends", () => {
    const { onSubmit, field, type, enter } = renderFull();
    fireEvent.compositionStart(field);
    type("こんにちは");
    expect(enter({ isComposing: true, keyCode: 229 })).toBe(true);
    fireEvent.compositionEnd(field);
    // The confirming Enter may arrive after the composition has already ended.
    expect(enter()).toBe(true);
    expect(onSubmit).not.toHaveBeenCalled();

    act(() => {
      vi.advanceTimersByTime(0);
    });
    expect(enter()).toBe(false);
    expect(onSubmit).toHaveBeenCalledWith("こんにちは");
    expect(field.value).toBe("");
  });

  it.each([
    ["key code 229", { keyCode: 229 }],
    ["a composing key event", { isComposing: true }],
    ["Shift held", { shiftKey: true }],
  ])("lets Enter through with %s", (_name, init) => {
    const { onSubmit, type, enter } = renderFull();
    type("text");
    expect(enter(init)).toBe(true);
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("keeps Shift+Enter line breaks in the sent text and trims the ends", () => {
    const { onSubmit, type, enter } = renderFull();
    type("  first line\nsecond line \n");
    enter();
    expect(onSubmit).toHaveBeenCalledWith("first line\nsecond line");
  });

  it("leaves blank text in the field and keeps the send button disabled", () => {
    const { onSubmit, field, type, enter } = renderFull();
    type(" \n  ");
    enter();
    expect(onSubmit).not.toHaveBeenCalled();
    expect(field.value).toBe(" \n  ");
    expect((screen.getByRole("button", { name: "送信" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("refuses to submit while sending, but typing still works", () => {
    const { onSubmit, field, type, enter } = renderFull({ disabled: true });
    type("wait");
    enter();
    fireEvent.submit(field.form!);
    expect(onSubmit).not.toHaveBeenCalled();
    expect(field.value).toBe("wait");
    expect(field.disabled).toBe(false);
    expect((screen.getByRole("button", { name: "送信" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("submits through the send button", () => {
    const { onSubmit, type } = renderFull();
    type("via button");
    fireEvent.click(screen.getByRole("button", { name: "送信" }));
    expect(onSubmit).toHaveBeenCalledWith("via button");
  });
});

describe("voice highlight and toggle", () => {
  it.each([
    ["off", FULL_PLACEHOLDER],
    ["listening", FULL_PLACEHOLDER],
    ["speaking", "音声入力中…"],
    ["transcribing", "文字起こし中…"],
  ] as const)("status %s shows the placeholder %s", (status, placeholder) => {
    const { field } = renderFull({ voiceStatus: status });
    expect(field.placeholder).toBe(placeholder);
  });

  it.each(Object.entries(VOICE_LABELS) as [VoiceStatus, string][])("%s is labelled %s", (status, label) => {
    const onToggle = vi.fn();
    render(<VoiceToggle status={status} level={0} onToggle={onToggle} size={44} />);
    const button = screen.getByRole("button", { name: label });
    expect(button.getAttribute("title")).toBe(label);
    expect(button.getAttribute("aria-pressed")).toBe(String(status !== "off"));
    fireEvent.click(button);
    expect(onToggle).toHaveBeenCalledTimes(1);
  });

  it("lights the level bars from left to right at 0.01, 0.03, 0.07 and 0.15", () => {
    const lit = (level: number) => {
      const { container, unmount } = render(
        <VoiceToggle status="speaking" level={level} onToggle={() => {}} size={44} />,
      );
      const bars = [...container.querySelectorAll(".level-bar")].map((b) => b.getAttribute("data-lit"));
      unmount();
      return bars;
    };
    expect(lit(0)).toEqual(["false", "false", "false", "false"]);
    expect(lit(0.01)).toEqual(["true", "false", "false", "false"]);
    expect(lit(0.07)).toEqual(["true", "true", "true", "false"]);
    expect(lit(0.2)).toEqual(["true", "true", "true", "true"]);
  });
});
