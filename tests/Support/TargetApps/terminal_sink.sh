#!/bin/sh
# Runs inside a terminal emulator: every byte the terminal sends (typed or
# pasted) goes unchanged into the file named by $1, and is echoed on screen.
# Non-canonical input without the literal-next character, so a stray Ctrl+V
# arrives as the byte 0x16 instead of being swallowed.
stty -icanon -iexten
printf 'ready\n'
exec cat > "$1"
