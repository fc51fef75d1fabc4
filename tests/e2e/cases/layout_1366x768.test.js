import { layoutCase } from '../lib/layout.js'

layoutCase(1366, 768)
