export * from './palettes'
export * from './apply'
