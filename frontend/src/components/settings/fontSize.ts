export const FONT_SIZE_MIN = 8
export const FONT_SIZE_MAX = 32
export const FONT_SIZE_DEFAULT = 14

/** Rounds and clamps a typed terminal font size to 8..32 (14 when not a number). */
export function clampFontSize(v: number): number {
  if (!Number.isFinite(v)) return FONT_SIZE_DEFAULT
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, Math.round(v)))
}
