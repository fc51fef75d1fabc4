import { layoutCase } from '../lib/layout.js'

layoutCase(1024, 768, { nameCharacters: 12 })
