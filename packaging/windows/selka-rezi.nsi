; The Windows installer of Selka Rezi (NSIS 3, Unicode): a per-user installation without
; administrator rights into %LOCALAPPDATA%\Programs\Selka Rezi, a Start-menu entry, the pavochat:
; scheme for the user, and an uninstaller registered among the user's programs. Built by
; scripts/package-windows.sh (make package-windows), which passes:
;   VERSION          the release, e.g. 0.1.2 (VERSION_QUAD: its four-number form, 0.1.2.0)
;   PROGRAM          the selka-rezi.exe to install
;   IDENTIFIER       the application identifier, the key of the uninstall registration
;   OUTFILE          the installer to write
;
; "setup.exe /S" installs without a question; the updater runs it so ("/S /D=<folder>") into the
; folder of the running copy. A running program cannot be overwritten, but it can be moved
; aside: the previous selka-rezi.exe becomes selka-rezi.exe.old, which the new program removes
; when it starts. The uninstaller leaves the user's data (the session file in
; %APPDATA%\<identifier>) where it is.

; A 64-bit installer for the 64-bit program (Wine without its 32-bit part runs only this kind).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
; The tests' installers are made quickly (FAST); a release is compressed as far as it goes.
!ifdef FAST
  SetCompressor zlib
!else
  SetCompressor /SOLID lzma
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!ifndef VERSION | VERSION_QUAD | PROGRAM | IDENTIFIER | OUTFILE
  !error "VERSION, VERSION_QUAD, PROGRAM, IDENTIFIER and OUTFILE must be defined (see scripts/package-windows.sh)"
!endif

!define PRODUCT "Selka Rezi"
!define EXE "selka-rezi.exe"
!define SCHEME "pavochat"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define SCHEME_KEY "Software\Classes\${SCHEME}"
; An installer's error exit code, as the updater reads it.
!define EXIT_ERROR 2

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; A later installation goes where the first one went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1041 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1041 "FileDescription" "${PRODUCT} セットアップ"
VIAddVersionKey /LANG=1041 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1041 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1041 "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${NSISDIR}\Contrib\Graphics\Icons\modern-install.ico"
!define MUI_UNICON "${NSISDIR}\Contrib\Graphics\Icons\modern-uninstall.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Japanese"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ; What the previous update moved aside, if its program has ended since.
  Delete "$INSTDIR\${EXE}.old"
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    Rename "$INSTDIR\${EXE}" "$INSTDIR\${EXE}.old"
    ${If} ${Errors}
      SetErrorLevel ${EXIT_ERROR}
      Abort "$INSTDIR\${EXE} を置き換えられません。"
    ${EndIf}
  ${EndIf}
  ClearErrors
  File "/oname=${EXE}" "${PROGRAM}"
  ${If} ${Errors}
    ; The previous program goes back, so the installed copy still starts.
    Delete "$INSTDIR\${EXE}"
    Rename "$INSTDIR\${EXE}.old" "$INSTDIR\${EXE}"
    SetErrorLevel ${EXIT_ERROR}
    Abort "$INSTDIR\${EXE} を書き込めません。"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  ; The deep-link scheme for this user; the program registers the same at every start.
  WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:${PRODUCT}"
  WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\${EXE}" "%1"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  ; A running program cannot be removed: say so and change nothing.
  ClearErrors
  Delete "$INSTDIR\${EXE}"
  ${If} ${Errors}
    MessageBox MB_ICONEXCLAMATION|MB_OK "${PRODUCT} が実行中です。終了してからもう一度お試しください。" /SD IDOK
    SetErrorLevel ${EXIT_ERROR}
    Abort
  ${EndIf}
  Delete "$INSTDIR\${EXE}.old"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files the user put there stay.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"

  ; The scheme only while it still opens this copy; another copy may have taken it over.
  ReadRegStr $0 HKCU "${SCHEME_KEY}\shell\open\command" ""
  ${If} $0 == '"$INSTDIR\${EXE}" "%1"'
    DeleteRegKey HKCU "${SCHEME_KEY}"
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The session file and its key in the Credential Manager are the user's: a later installation
  ; finds the user still signed in.
SectionEnd
