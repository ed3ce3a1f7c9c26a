; The Palisander setup: the x64 module, its helper and the x86 bridge helper into the
; folder the user picks, the x86 module with its helpers into Program Files (x86), the
; command-line host of each architecture, the README, and optionally the sample filters,
; each registered by its own architecture's regsvr32. On a 32-bit Windows only the x86
; parts are installed, into the folder the user picks.
;
; makensis -DVERSION=x.y.z -DSTAGE=DIR -DOUTFILE=FILE palisander.nsi
; (STAGE holds x64/ and x86/ as they are installed, and README.md; scripts/package.sh
; makes it.)

!ifndef VERSION | STAGE | OUTFILE
  !error "makensis -DVERSION=x.y.z -DSTAGE=DIR -DOUTFILE=FILE palisander.nsi"
!endif

Unicode true
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A file that cannot be written fails the install: a host holding the old module must not
; leave a mix of two releases behind.
AllowSkipFiles off

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!define PUBLISHER "Morlanite"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Palisander"
; The module's own key (verdict cache, isolation marks, limits, hosting groups), in each
; registry view it is used in.
!define MODULE_KEY "Software\Morlanite\Palisander"
!define PUBLISHER_KEY "Software\Morlanite"

Name "Palisander ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Palisander"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Palisander ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Palisander"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Palisander ${VERSION} setup"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

; The folder of the x86 parts: Program Files (x86)\Palisander on a 64-bit Windows, the
; chosen folder on a 32-bit one.
Var X86Dir
; The first of our files that a running program holds, or "".
Var InUse

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_DIRECTORYPAGE_TEXT_TOP "The 64-bit module palisander.dll, its helpers and the 64-bit palisander-host go into this folder; point a 64-bit host's plug-in search at it. The 32-bit parts go into $PROGRAMFILES32\Palisander on a 64-bit Windows."
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Calls MACRO with FOLDER and each binary an architecture's folder may hold: the module,
; its helper, the other architecture's bridge helper (OTHER), the command-line host and the
; sample filters.
!macro ForEachBinary MACRO FOLDER OTHER
  !insertmacro ${MACRO} "${FOLDER}" "palisander.dll"
  !insertmacro ${MACRO} "${FOLDER}" "palisander-filterhost.exe"
  !insertmacro ${MACRO} "${FOLDER}" "palisander-filterhost-${OTHER}.exe"
  !insertmacro ${MACRO} "${FOLDER}" "palisander-host.exe"
  !insertmacro ${MACRO} "${FOLDER}" "transpose.dll"
  !insertmacro ${MACRO} "${FOLDER}" "echo.dll"
!macroend

; A loaded DLL or a running program cannot be opened for writing: such a file is in use.
!macro CheckInUse FOLDER FILE
  ${If} $InUse == ""
  ${AndIf} ${FileExists} "${FOLDER}\${FILE}"
    ClearErrors
    FileOpen $R9 "${FOLDER}\${FILE}" a
    ${If} ${Errors}
      StrCpy $InUse "${FOLDER}\${FILE}"
    ${Else}
      FileClose $R9
    ${EndIf}
  ${EndIf}
!macroend

!macro DeleteBinary FOLDER FILE
  Delete "${FOLDER}\${FILE}"
!macroend

!macro CheckGone FOLDER FILE
  ${If} $InUse == ""
  ${AndIf} ${FileExists} "${FOLDER}\${FILE}"
    StrCpy $InUse "${FOLDER}\${FILE}"
  ${EndIf}
!macroend

; Sets $InUse to the first installed binary that a running program holds.
!macro DefineFindInUse PREFIX
Function ${PREFIX}FindInUse
  StrCpy $InUse ""
  ${If} ${RunningX64}
    !insertmacro ForEachBinary CheckInUse "$INSTDIR" x86
  ${EndIf}
  !insertmacro ForEachBinary CheckInUse "$X86Dir" x64
FunctionEnd
!macroend
!insertmacro DefineFindInUse ""
!insertmacro DefineFindInUse "un."

; Stops the (un)installation, with nothing changed, when a running program holds one of our
; files; a silent run ends with exit code 2.
!macro RefuseWhileInUse WHAT
  ${If} $InUse != ""
    DetailPrint "$InUse is in use"
    MessageBox MB_OK|MB_ICONSTOP "Palisander cannot be ${WHAT} while a program uses it: $InUse cannot be written.$\r$\n$\r$\nClose every host and palisander-host that has loaded Palisander, then try again. Nothing was changed." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
!macroend

; Runs one architecture's regsvr32 (BITS 32 or 64) on DLL, with ARGS; $R0 is its exit
; code, or "error" when it could not be started.
!macro RegSvr32 BITS ARGS DLL
  StrCpy $R0 "error"
  ClearErrors
  !if ${BITS} == 64
    ${DisableX64FSRedirection}
    ExecWait '"$SYSDIR\regsvr32.exe" /s ${ARGS} "${DLL}"' $R0
    ${EnableX64FSRedirection}
  !else
    ; A 32-bit process's System32 is the 32-bit one.
    ExecWait '"$SYSDIR\regsvr32.exe" /s ${ARGS} "${DLL}"' $R0
  !endif
!macroend

!macro RegisterSample BITS DLL
  !insertmacro RegSvr32 ${BITS} "" "${DLL}"
  ${If} $R0 != 0
    DetailPrint "regsvr32 ($R0) could not register ${DLL}"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The sample filter ${DLL} could not be registered (regsvr32 answered $R0)." /SD IDOK
    SetErrorLevel 3
  ${EndIf}
!macroend

!macro UnregisterSample BITS DLL
  ${If} ${FileExists} "${DLL}"
    !insertmacro RegSvr32 ${BITS} "/u" "${DLL}"
    ${If} $R0 != 0
      DetailPrint "regsvr32 ($R0) could not unregister ${DLL}"
      SetErrorLevel 3
    ${EndIf}
  ${EndIf}
!macroend

; On a 64-bit Windows the chosen folder takes the x64 parts: it may not be the x86 folder,
; whose files have the same names.
Function .onVerifyInstDir
  ${If} ${RunningX64}
  ${AndIf} $INSTDIR == "$PROGRAMFILES32\Palisander"
    Abort
  ${EndIf}
FunctionEnd

Section "Palisander (required)" SecModule
  SectionIn RO
  ${If} ${RunningX64}
    StrCpy $X86Dir "$PROGRAMFILES32\Palisander"
    ; (/D= is not checked by the directory page)
    ${If} $INSTDIR == $X86Dir
      MessageBox MB_OK|MB_ICONSTOP "$INSTDIR takes the 64-bit parts and cannot be the folder of the 32-bit ones. Choose another folder." /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
  ${Else}
    StrCpy $X86Dir "$INSTDIR"
  ${EndIf}
  ; An earlier release in use stays whole.
  Call FindInUse
  !insertmacro RefuseWhileInUse "installed"

  ; The uninstaller and its entry first: whatever happens later can be removed.
  CreateDirectory "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Palisander"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ${If} ${RunningX64}
    SetOutPath "$INSTDIR"
    File "${STAGE}/x64/palisander.dll"
    File "${STAGE}/x64/palisander-filterhost.exe"
    File "${STAGE}/x64/palisander-filterhost-x86.exe"
    File "${STAGE}/x64/palisander-host.exe"
  ${EndIf}
  SetOutPath "$X86Dir"
  File "${STAGE}/x86/palisander.dll"
  File "${STAGE}/x86/palisander-filterhost.exe"
  ${If} ${RunningX64}
    File "${STAGE}/x86/palisander-filterhost-x64.exe"
  ${EndIf}
  File "${STAGE}/x86/palisander-host.exe"
  SetOutPath "$INSTDIR"
  File "${STAGE}/README.md"
SectionEnd

Section "Sample filters" SecSamples
  ${If} ${RunningX64}
    SetOutPath "$INSTDIR"
    File "${STAGE}/x64/transpose.dll"
    File "${STAGE}/x64/echo.dll"
    !insertmacro RegisterSample 64 "$INSTDIR\transpose.dll"
    !insertmacro RegisterSample 64 "$INSTDIR\echo.dll"
  ${EndIf}
  SetOutPath "$X86Dir"
  File "${STAGE}/x86/transpose.dll"
  File "${STAGE}/x86/echo.dll"
  !insertmacro RegisterSample 32 "$X86Dir\transpose.dll"
  !insertmacro RegisterSample 32 "$X86Dir\echo.dll"
SectionEnd

Section "-size"
  ${GetSize} "$INSTDIR" "/S=0K" $R1 $R2 $R3
  ${If} $X86Dir != $INSTDIR
    ${GetSize} "$X86Dir" "/S=0K" $R4 $R2 $R3
    IntOp $R1 $R1 + $R4
  ${EndIf}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $R1
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecModule} "The module of each architecture with its helpers, palisander-host and the README."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecSamples} "Transpose and Echo, two MFX filters to try the module with, registered for 32-bit and 64-bit hosts."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function un.onInit
  ${If} ${RunningX64}
    StrCpy $X86Dir "$PROGRAMFILES32\Palisander"
  ${Else}
    StrCpy $X86Dir "$INSTDIR"
  ${EndIf}
FunctionEnd

; Leaves nothing of ours: files, the sample filters' registrations, the module's keys in
; both views and the entry in the list of programs. Other filters' registrations and the
; user's log (under %LOCALAPPDATA%) are not ours to remove.
Section "Uninstall"
  Call un.FindInUse
  !insertmacro RefuseWhileInUse "removed"

  ${If} ${RunningX64}
    !insertmacro UnregisterSample 64 "$INSTDIR\transpose.dll"
    !insertmacro UnregisterSample 64 "$INSTDIR\echo.dll"
  ${EndIf}
  !insertmacro UnregisterSample 32 "$X86Dir\transpose.dll"
  !insertmacro UnregisterSample 32 "$X86Dir\echo.dll"

  ${If} ${RunningX64}
    !insertmacro ForEachBinary DeleteBinary "$INSTDIR" x86
  ${EndIf}
  !insertmacro ForEachBinary DeleteBinary "$X86Dir" x64
  ; A program that took hold of a file since the check: the uninstaller, its entry and the
  ; module's settings stay, so that it can be run again once the program is closed.
  StrCpy $InUse ""
  ${If} ${RunningX64}
    !insertmacro ForEachBinary CheckGone "$INSTDIR" x86
  ${EndIf}
  !insertmacro ForEachBinary CheckGone "$X86Dir" x64
  ${If} $InUse != ""
    DetailPrint "$InUse could not be removed"
    MessageBox MB_OK|MB_ICONSTOP "$InUse could not be removed: a program may have loaded it meanwhile. Close every host and palisander-host, then run the uninstaller again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  ; Only empty folders go: whatever the user put there stays.
  RMDir "$X86Dir"
  RMDir "$INSTDIR"

  SetRegView 64
  DeleteRegKey HKLM "${MODULE_KEY}"
  DeleteRegKey /ifempty HKLM "${PUBLISHER_KEY}"
  SetRegView 32
  DeleteRegKey HKLM "${MODULE_KEY}"
  DeleteRegKey /ifempty HKLM "${PUBLISHER_KEY}"
  SetRegView default
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
