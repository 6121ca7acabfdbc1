# Reads a pane captured with its colours (tmux capture-pane -e) and checks
# every colour pair that shows a visible character: the WCAG contrast of
# its foreground and background must be at least 4.5:1, by the RGB xterm
# shows for them (its default palette for colours 0-15, the fixed cube and
# grey ramp above). With -v fixed=1 the text may use no colour the terminal
# chooses (0-15 and its own default colours), as on a 256-colour terminal.
# Bold text in colours 0-7 counts as 8-15, as xterm (boldColors), the Linux
# console and PuTTY draw it. Prints each pair that fails and fails then.
function lin(c) { c = c / 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ^ 2.4 }
function lum(n,   v, r, g, b, i) {
  if (n < 16) { split(base[n], v, " "); r = v[1]; g = v[2]; b = v[3] }
  else if (n < 232) { i = n - 16; r = level[int(i / 36)]; g = level[int(i / 6) % 6]; b = level[i % 6] }
  else { r = g = b = 8 + 10 * (n - 232) }
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)
}
function ratio(a, b,   la, lb) {
  la = lum(a); lb = lum(b)
  return la > lb ? (la + 0.05) / (lb + 0.05) : (lb + 0.05) / (la + 0.05)
}
function sgr(params,   p, n, i, k) {
  n = split(params, p, ";")
  if (n == 0) { fg = -1; bg = -1; rev = 0; bold = 0 }
  for (i = 1; i <= n; i++) {
    k = p[i] + 0
    if ((k == 38 || k == 48) && p[i + 1] == 5) {
      if (k == 38) fg = p[i + 2] + 0; else bg = p[i + 2] + 0
      i += 2
    } else if (k == 0) { fg = -1; bg = -1; rev = 0; bold = 0 }
    else if (k == 1) bold = 1
    else if (k == 22) bold = 0
    else if (k == 7) rev = 1
    else if (k == 27) rev = 0
    else if (k >= 30 && k <= 37) fg = k - 30
    else if (k >= 90 && k <= 97) fg = k - 82
    else if (k >= 40 && k <= 47) bg = k - 40
    else if (k >= 100 && k <= 107) bg = k - 92
    else if (k == 39) fg = -1
    else if (k == 49) bg = -1
  }
}
# The terminal's own colours count as white on black.
function shown(   f, b, t) {
  f = fg < 0 ? 15 : fg; b = bg < 0 ? 0 : bg
  if (bold && f < 8) f += 8
  if (rev) { t = f; f = b; b = t }
  pairs[f "/" b] = 1
  if (fg < 0 || bg < 0) defaults[f "/" b] = 1
}
BEGIN {
  # xterm's default palette, or with -v palette=linux or putty the Linux
  # console's or PuTTY's.
  if (palette == "linux")
    split("0 0 0|170 0 0|0 170 0|170 85 0|0 0 170|170 0 170|0 170 170|170 170 170|" \
          "85 85 85|255 85 85|85 255 85|255 255 85|85 85 255|255 85 255|85 255 255|255 255 255", t, "|")
  else if (palette == "putty")
    split("0 0 0|187 0 0|0 187 0|187 187 0|0 0 187|187 0 187|0 187 187|187 187 187|" \
          "85 85 85|255 85 85|85 255 85|255 255 85|85 85 255|255 85 255|85 255 255|255 255 255", t, "|")
  else
    split("0 0 0|205 0 0|0 205 0|205 205 0|0 0 238|205 0 205|0 205 205|229 229 229|" \
          "127 127 127|255 0 0|0 255 0|255 255 0|92 92 255|255 0 255|0 255 255|255 255 255", t, "|")
  for (i = 0; i < 16; i++) base[i] = t[i + 1]
  split("0 95 135 175 215 255", t, " ")
  for (i = 0; i < 6; i++) level[i] = t[i + 1]
  fg = -1; bg = -1; rev = 0; bold = 0
}
{
  line = $0
  for (;;) {
    e = index(line, "\033[")
    text = e ? substr(line, 1, e - 1) : line
    gsub(/[\001-\037]/, "", text)  # the shifts in and out of the line-drawing set show nothing
    if (text ~ /[^ ]/) shown()
    if (!e) break
    line = substr(line, e + 2)
    if (match(line, /^[0-9;]*m/)) { sgr(substr(line, 1, RLENGTH - 1)); line = substr(line, RLENGTH + 1) }
  }
}
END {
  bad = 0
  for (p in pairs) {
    split(p, fb, "/")
    r = ratio(fb[1] + 0, fb[2] + 0)
    if (r < 4.5) { printf "colour %s on %s: contrast %.2f:1\n", fb[1], fb[2], r; bad = 1 }
    if (fixed && (fb[1] + 0 < 16 || fb[2] + 0 < 16 || defaults[p])) {
      printf "colour %s on %s: a colour the terminal chooses\n", fb[1], fb[2]; bad = 1
    }
  }
  exit bad
}
